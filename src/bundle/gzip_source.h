// A gzip stream decompressed piece by piece, with a bound on how much it may
// expand to. Internal to the bundle reader. Not safe for concurrent use.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bundle {

// The decompressed stream grew past the bound given to Next.
inline constexpr base::Sentinel kExpandsPastDeclared{"bundle expands past its declared sizes"};

class GzipSource {
 public:
  // Fails unless `data` starts with a gzip header.
  static base::Result<std::unique_ptr<GzipSource>> Open(std::string_view data);
  ~GzipSource();
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  // The next decompressed piece; empty at the end of the stream. Fails on
  // damaged or truncated data, and once more than `limit` bytes in all have
  // been produced.
  base::Result<std::string_view> Next(std::int64_t limit);
  std::int64_t produced() const { return produced_; }

 private:
  explicit GzipSource(std::string_view data);

  z_stream zs_{};
  std::string_view data_;
  std::vector<unsigned char> out_;
  std::int64_t produced_ = 0;
  bool ended_ = false;
};

}  // namespace bundle
