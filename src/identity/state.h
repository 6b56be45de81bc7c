// state.json: the connector's identity and tokens in the state directory.
//
// The file is one JSON object with the keys seed, connector_id, org, access
// and refresh, in that order, two-blank indentation, no trailing line feed,
// mode 0600, in a directory of mode 0700. It holds the only copy of the seed,
// so it is replaced atomically: readers see the old or the new file.
#pragma once

#include <string>

#include "base/error.h"
#include "identity/identity.h"

namespace identity {

inline constexpr std::string_view kStateFile = "state.json";

struct State {
  std::string seed{};  // unpadded URL-safe Base64 of the 32-byte seed
  std::string connector_id{};
  std::string org{};
  std::string access{};
  std::string refresh{};

  // The key from `seed`; "bad seed in state" when it is not 32 bytes of
  // unpadded URL-safe Base64.
  base::Result<Identity> GetIdentity() const;
};

// Reads <state_dir>/state.json ("read state: %w", "parse state: %w"); missing
// keys are empty texts.
base::Result<State> Load(const std::string& state_dir);
// Writes <state_dir>/state.json, creating the directory (mode 0700) when
// missing ("mkdir state dir: %w", "write state: %w").
base::Status Save(const std::string& state_dir, const State& state);

// state.json was paired again since a run loaded it.
inline constexpr base::Sentinel kIdentityReplaced{"state.json holds another identity"};

// Saves `next` only while state.json still holds the identity (seed and
// connector id) of `owner`; otherwise kIdentityReplaced and nothing is
// written. A missing or unreadable state.json is written. Writes of
// state.json in this process never interleave.
base::Status SaveIfOwner(const std::string& state_dir, const State& owner, const State& next);
// The state file's text as Save writes it.
std::string Encode(const State& state);
// Creates `dir` and its missing parents with mode 0700.
base::Status MakeStateDir(const std::string& dir);

}  // namespace identity
