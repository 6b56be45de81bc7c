// The catalogue document: the plugins a connector may install, each with its
// published versions, and the newest connector version. Plain values:
// safe for concurrent reads.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace catalog {

// The `status` of a version that must not be chosen.
inline constexpr std::string_view kWithdrawn = "withdrawn";

struct Tool {
  std::string name{};
  bool read_only = false;
  bool vision = false;
  std::string summary{};
};

struct Version {
  std::string version{};
  std::int64_t host_api = 0;  // the host API level the version needs
  std::string released{};
  std::int64_t size = 0;       // of the bundle, in bytes
  std::string bundle{};        // path relative to the catalogue URL
  std::string signature{};     // path relative to the catalogue URL (HTTP source)
  std::string changelog{};
  std::vector<std::string> platforms{};
  std::string status{};  // kWithdrawn, or empty
  std::string reason{};
  std::string webhook{};
  std::vector<Tool> tools{};
  std::vector<std::string> creds{};
  std::vector<std::string> egress_from{};
  bool web = false;
};

struct Entry {
  std::string name{};
  std::string summary{};
  std::string category{};
  std::string publisher{};
  std::string docs_url{};
  std::string source_url{};
  std::vector<Version> versions{};

  // The version to install by default: the best choice (BetterChoice) among
  // the versions that are not withdrawn and need at most `host_api`;
  // null when there is none.
  const Version* LatestCompatible(std::int64_t host_api) const;
};

struct Index {
  std::optional<base::SysTime> generated_at{};  // none when the document has none
  std::vector<Entry> plugins{};
  std::string connector{};  // the newest connector version

  struct Found {
    const Entry* entry;
    const Version* version;
  };
  // The first entry named `name` with a version spelled exactly `version`.
  std::optional<Found> Find(std::string_view name, std::string_view version) const;
  // The newest version of the plugin that is not withdrawn, whatever it
  // needs; empty when there is none.
  std::string Latest(std::string_view name) const;
  // Latest(name) when it is newer than `current`, else empty.
  std::string Update(std::string_view name, std::string_view current) const;
  // `connector` when it is newer than `current`, else empty.
  std::string CoreUpdate(std::string_view current) const;
};

// Reads a catalogue document. Keys beyond the known ones are ignored and a
// missing (or null) key leaves its field empty; a value of the wrong type, a
// `generated_at` that is not an RFC 3339 time or text that is not JSON is an
// error naming where.
base::Result<Index> DecodeIndex(std::string_view text);

// The document form: keys as DecodeIndex reads them, the optional ones left
// out when empty.
nlohmann::json ToJSON(const Index& index);

}  // namespace catalog
