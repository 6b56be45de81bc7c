// Comparison texts that tell whether a reloaded configuration changes what
// the running connector does, and the notices for sections it ignores.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace agent {

// Every provider's kind, base URL, repositories and resolved token. Internal:
// it holds tokens, so it is compared and never shown.
std::string providersSig(const config::Config& cfg);

// The webhook receiver and every instance's fingerprint with its webhook
// switch. A SHA-256 of each instance's webhook secret stands for the secret,
// so a rotated secret counts as a change without the secret being kept here.
std::string pluginsSig(const config::Config& cfg);

// One line per ignored top-level section, in the given order: retired
// sections with their notice, others as unsupported by this version.
std::vector<std::string> ignoredSectionNotices(const std::vector<std::string>& sections);

}  // namespace agent
