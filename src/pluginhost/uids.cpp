/*
 * Gives each plugin instance a user id that survives restarts. For works under one lock: it reads
 * the JSON record that maps instance ids to user ids, and returns the recorded id if the instance
 * has one. Otherwise it picks the lowest id from base_ upward that is not yet in the record, and
 * writes the whole record back before returning it. A missing file counts as an empty record; any
 * other read or decode failure stops allocation.
 */
#include "pluginhost/uids.h"

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "bundle/tree_files.h"

namespace pluginhost {
namespace {

// The record is small: a few bytes per instance.
constexpr std::size_t kMaxRecordBytes = 4 << 20;

using Record = std::map<std::string, std::uint32_t>;

// A value that is negative, fractional, not a number or above UINT32_MAX makes the whole record
// damaged. For example, {"a": 4294967296} fails rather than being cut down to 32 bits.
base::Result<Record> ReadRecord(const std::string& path) {
  auto text = base::ReadFile(path, kMaxRecordBytes);
  if (!text && text.error().Is(base::kNotExist)) return Record{};
  if (!text) return base::Fail(text.error());
  auto doc = base::ParseJSON(*text);
  const auto broken = [&] { return base::Failf("instance uid record {} is damaged", path); };
  if (!doc || !doc->is_object()) return broken();
  Record record;
  for (const auto& [id, uid] : doc->items()) {
    if (!uid.is_number_unsigned() || uid.get<std::uint64_t>() > UINT32_MAX) return broken();
    record[id] = uid.get<std::uint32_t>();
  }
  return record;
}

// setMode applies 0711 to the directory itself, whether or not MakeDirAll just created it.
base::Status MakeParents(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  TRY(base::MakeDirAll(dir, 0711));
  return bundle::setMode(dir, 0711);
}

}  // namespace

base::Result<std::uint32_t> uidAllocator::For(const std::string& instance_id) {
  std::lock_guard lock(mu_);
  Record record = TRY_WRAP(ReadRecord(path_), "read instance uids");
  if (auto it = record.find(instance_id); it != record.end()) return it->second;
  std::set<std::uint32_t> taken;
  for (const auto& [id, uid] : record) taken.insert(uid);
  // With base 61000 and a record holding 61000 and 61002, the loop stops at 61001.
  std::uint32_t uid = base_;
  while (taken.contains(uid)) ++uid;
  record[instance_id] = uid;
  // Writing comes before returning, so an id that could not be recorded is never handed out.
  TRY(MakeParents(path_));
  TRY_WRAP(base::WriteFileAtomic(path_, base::DumpJSON(nlohmann::json(record)), 0600),
           "record instance uid");
  return uid;
}

}  // namespace pluginhost
