// A bundle on its way from a source to the store: written to a file without
// a name in a directory as it arrives (on Windows, a hidden file that only
// its handle keeps alive), then mapped read-only, so that a
// bundle of any size costs the process no memory of its own (the mapped
// pages are the file's, clean and dropped by the kernel at will). The file
// vanishes with the object, also after a crash.
//
// Not safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "oci/sink.h"

namespace catalog {

class Spool final : public oci::Sink {
 public:
  // A new, empty spool file in `dir` (best on the same disk as the store).
  static base::Result<std::unique_ptr<Spool>> Create(const std::string& dir);
  ~Spool() override;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  base::Status Write(std::string_view piece) override;
  std::int64_t size() const { return size_; }

  // Maps what was written; Write may not be called after. The view lives as
  // long as the spool.
  base::Result<std::string_view> Map();

 private:
  Spool(int fd, std::string dir) : fd_(fd), dir_(std::move(dir)) {}

  int fd_;
  std::string dir_;  // for messages
  std::int64_t size_ = 0;
  void* map_ = nullptr;
};

}  // namespace catalog
