// Encoding a configuration as YAML text.
//
// The layout is fixed so that rewrites of the same configuration give the
// same bytes: block style, children four blanks right of their key, list
// items as "- " at that column with a mapping item's keys aligned after the
// dash, keys in the model's order, settings and unknown sections sorted by
// key. Resolved secrets are never written. Texts are written plain only when
// they read back as the same text; otherwise double-quoted.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace config {

base::Result<std::string> EncodeConfig(const Config& cfg);

// One text as a YAML scalar: plain when that reads back as the same text,
// else double-quoted with escapes. Invalid UTF-8 is written as U+FFFD, which
// is also what a reader makes of it.
std::string EncodeText(std::string_view text);

}  // namespace config
