// The user id each plugin instance runs under, kept in
// <state_dir>/instances/uids.json so that it stays the same across restarts
// of the connector. Ids are never given back: a removed instance keeps its
// id in the record, and nobody else gets it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/error.h"

namespace pluginhost {

// The first user id given to an instance.
inline constexpr std::uint32_t kFirstInstanceUID = 61000;

// Safe for concurrent use within the process; For holds one lock throughout.
class uidAllocator {
 public:
  explicit uidAllocator(std::string path, std::uint32_t base = kFirstInstanceUID)
      : path_(std::move(path)), base_(base) {}

  // The instance's user id: the recorded one, or the smallest free id from
  // the base on, recorded before it is returned. A record that exists but
  // cannot be read or decoded is an error, never taken as empty: that would
  // hand ids out a second time.
  base::Result<std::uint32_t> For(const std::string& instance_id);

 private:
  std::string path_;
  std::uint32_t base_;
  std::mutex mu_;
};

}  // namespace pluginhost
