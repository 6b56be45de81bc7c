// Files built into the binary at build time: the page (web/), its icon
// (brand/) and its fonts (fonts/), named by their path below src/admin
// ("brand/favicon.svg").
#pragma once

#include <optional>
#include <string_view>

namespace admin {

std::optional<std::string_view> embeddedFile(std::string_view name);

}  // namespace admin
