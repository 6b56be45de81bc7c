// Cryptographically secure random bytes from the system's source (OpenSSL).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace base {

Status RandomBytes(std::span<std::uint8_t> out);
Result<std::string> RandomBytes(std::size_t n);

}  // namespace base
