/*
 * Reads and writes state.json. Load reads at most 1 MiB, parses it and copies the five string
 * keys, treating missing or null keys as empty and any other type as an error. Save and
 * SaveIfOwner both hold one process-wide mutex, and SaveLocked creates the directory and replaces
 * the file atomically with mode 0600. SaveIfOwner compares the file's seed and connector id with
 * the owner's under that same lock before writing. GetIdentity turns the stored seed text back
 * into a key.
 */
#include "identity/state.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace identity {
namespace {

// 1 MiB, the largest state.json ReadFile will accept.
constexpr std::size_t kMaxStateBytes = 1 << 20;

std::string StatePath(const std::string& dir) {
  return dir + "/" + std::string(kStateFile);
}

}  // namespace

base::Result<Identity> State::GetIdentity() const {
  auto raw = base::Base64URLDecode(seed);
  // An undecodable seed and one of the wrong length give the same message.
  if (!raw || raw->size() != 32) return base::Failf("bad seed in state");
  return Identity::FromSeed(*raw);
}

base::Status MakeStateDir(const std::string& dir) {
  return base::MakeDirAll(dir, 0700);
}

std::string Encode(const State& state) {
  const nlohmann::ordered_json doc = {
      {"seed", state.seed},     {"connector_id", state.connector_id}, {"org", state.org},
      {"access", state.access}, {"refresh", state.refresh},
  };
  // Two-space indent and no ASCII escaping. Invalid UTF-8 is replaced rather than thrown, and
  // ordered_json keeps the key order above.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<State> Load(const std::string& state_dir) {
  const std::string text =
      TRY_WRAP(base::ReadFile(StatePath(state_dir), kMaxStateBytes), "read state");
  const nlohmann::json doc = TRY_WRAP(base::ParseJSON(text), "parse state");
  if (!doc.is_object()) return base::Failf("parse state: state is not a JSON object");
  State state;
  // Each key is paired with the State field it fills, so one loop applies the same type rules to
  // all five.
  const std::pair<const char*, std::string*> fields[] = {
      {"seed", &state.seed},     {"connector_id", &state.connector_id}, {"org", &state.org},
      {"access", &state.access}, {"refresh", &state.refresh},
  };
  for (const auto& [key, out] : fields) {
    auto it = doc.find(key);
    // A null counts as absent, leaving the field empty.
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Failf("parse state: {} is not a text", key);
    *out = it->get<std::string>();
  }
  return state;
}

namespace {

// Every write of state.json in this process (pairing, token refresh, the
// admin routes) goes through this lock, so a refresh can check that the file
// still holds its identity and write without a pairing slipping in between.
std::mutex& StateWriteLock() {
  // A function-local static, built on first use, so every caller shares one mutex.
  static std::mutex mu;
  return mu;
}

base::Status SaveLocked(const std::string& state_dir, const State& state) {
  TRY_WRAP(MakeStateDir(state_dir), "mkdir state dir");
  TRY_WRAP(base::WriteFileAtomic(StatePath(state_dir), Encode(state), 0600), "write state");
  return {};
}

}  // namespace

base::Status Save(const std::string& state_dir, const State& state) {
  std::lock_guard lock(StateWriteLock());
  return SaveLocked(state_dir, state);
}

base::Status SaveIfOwner(const std::string& state_dir, const State& owner, const State& next) {
  std::lock_guard lock(StateWriteLock());
  // The read and the write happen while the lock is held once. A failed Load (missing, unreadable
  // or unparsable) skips the check and writes. Example: the owner has seed A and connector c1, and
  // the file now holds seed A and c2; the result is kIdentityReplaced and nothing is written.
  auto current = Load(state_dir);
  if (current && (current->seed != owner.seed || current->connector_id != owner.connector_id)) {
    return base::Fail(base::Error(
        fmt::format("state.json now holds connector {}, not {}: it was paired again; restart "
                    "the connector",
                    base::Quote(current->connector_id), base::Quote(owner.connector_id)),
        kIdentityReplaced));
  }
  return SaveLocked(state_dir, next);
}

}  // namespace identity
