// The digest that names a bundle: its SHA-256 in lower-case hexadecimal.
#pragma once

#include <string>
#include <string_view>

#include "base/sha256.h"

namespace bundle {

inline std::string Digest(std::string_view bytes) {
  return base::Sha256Hex(bytes);
}

}  // namespace bundle
