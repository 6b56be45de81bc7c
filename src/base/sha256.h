// SHA-256 in the lower-case hexadecimal form the program writes everywhere
// (bundle digests, tree records, configuration fingerprints).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace base {

// The hexadecimal SHA-256 of `bytes` (64 lower-case digits).
std::string Sha256Hex(std::string_view bytes);

// A SHA-256 fed in pieces, for data that is not in memory at once.
// Not safe for concurrent use.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Add(std::string_view bytes);
  // The hexadecimal digest of everything added; the object is spent after.
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
