#pragma once

#include <string_view>

namespace cmd {

// Printed by the version commands and reported to the middleware.
inline constexpr std::string_view kVersion = "v0.7.4";

}  // namespace cmd
