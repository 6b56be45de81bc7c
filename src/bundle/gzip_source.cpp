/*
 * Inflates an in-memory gzip stream with zlib into one reused 256 KiB buffer. Each returned piece
 * lives there until the next call. `data` is only viewed, so it must outlive the source. Every
 * byte produced counts toward the caller's limit.
 */
#include "bundle/gzip_source.h"

#include <fmt/format.h>

#include <limits>

namespace bundle {
namespace {

constexpr std::size_t kPiece = 256 * 1024;
// Adding 16 to the window bits makes zlib accept only a gzip wrapper, not zlib or raw deflate.
constexpr int kGzipOnly = 16 + MAX_WBITS;

}  // namespace

base::Result<std::unique_ptr<GzipSource>> GzipSource::Open(std::string_view data) {
  if (data.size() < 10 || static_cast<unsigned char>(data[0]) != 0x1f ||
      static_cast<unsigned char>(data[1]) != 0x8b) {
    return base::Failf("gzip: invalid header");
  }
  std::unique_ptr<GzipSource> source(new GzipSource(data));
  if (inflateInit2(&source->zs_, kGzipOnly) != Z_OK) return base::Failf("gzip: cannot start");
  return source;
}

GzipSource::GzipSource(std::string_view data) : data_(data), out_(kPiece) {}

GzipSource::~GzipSource() {
  inflateEnd(&zs_);
}

base::Result<std::string_view> GzipSource::Next(std::int64_t limit) {
  zs_.next_out = out_.data();
  zs_.avail_out = static_cast<uInt>(out_.size());
  // Stops as soon as any output exists, so a piece may be shorter than the buffer.
  while (zs_.avail_out == out_.size() && !ended_) {
    if (zs_.avail_in == 0 && !data_.empty()) {
      // avail_in is a uInt, so very large input is fed in slices.
      const std::size_t n = std::min<std::size_t>(data_.size(), std::numeric_limits<uInt>::max());
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data_.data()));
      zs_.avail_in = static_cast<uInt>(n);
      data_.remove_prefix(n);
    }
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // Several gzip members in a row read as one stream.
      if (zs_.avail_in == 0 && data_.empty()) {
        ended_ = true;
      } else if (inflateReset(&zs_) != Z_OK) {
        return base::Failf("gzip: cannot restart");
      }
    } else if (rc == Z_BUF_ERROR && zs_.avail_in == 0 && data_.empty()) {
      return base::Failf("unexpected EOF");
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return base::Failf("gzip: {}", zs_.msg != nullptr ? zs_.msg : "invalid data");
    }
  }
  const std::size_t n = out_.size() - zs_.avail_out;
  produced_ += static_cast<std::int64_t>(n);
  // Checked after counting, so the piece that crosses the limit is never returned.
  if (produced_ > limit) return base::Fail(kExpandsPastDeclared);
  return std::string_view(reinterpret_cast<const char*>(out_.data()), n);
}

}  // namespace bundle
