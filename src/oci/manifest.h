// The image manifest under which a registry keeps one published artifact:
// layer 0 is the payload, layer 1 its detached signature.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oci {

// The media type asked for, and written by the publishing tool.
inline constexpr std::string_view kManifestMediaType = "application/vnd.oci.image.manifest.v1+json";

struct Descriptor {
  std::string media_type{};  // not checked
  std::string digest{};      // "sha256:" and 64 lower-case hexadecimal digits
  std::int64_t size = 0;     // not checked
};

struct Manifest {
  std::int64_t schema_version = 0;  // not checked
  std::string media_type{};         // not checked
  Descriptor config{};              // not used
  std::vector<Descriptor> layers{};
  std::map<std::string, std::string> annotations{};
};

// Decodes a manifest; keys beyond these are ignored, a missing key leaves
// its field empty, a key of the wrong type is an error.
base::Result<Manifest> DecodeManifest(std::string_view text);

// "sha256:" followed by the lower-case hexadecimal SHA-256 of `bytes`.
std::string digestOf(std::string_view bytes);

// Whether `digest` is "sha256:" and exactly 64 lower-case hexadecimal
// digits: the only form that may go into a blob's URL.
bool IsDigest(std::string_view digest);

}  // namespace oci
