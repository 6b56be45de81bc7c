/*
 * Decodes an image manifest from JSON into Manifest and its layer Descriptors, and checks the form
 * of sha256 digests. Member, Text and Integer read a single key, treat a null or missing key as
 * absent, and fail on a wrong type. DecodeDescriptor uses them for the config and for each layer,
 * with a label naming where in the document it is reading, and DecodeManifest stops at the first
 * error.
 */
#include "oci/manifest.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/sha256.h"

namespace oci {
namespace {

using Json = nlohmann::json;

// The member `key` of `object` when present and not null.
const Json* Member(const Json& object, const char* key) {
  const auto it = object.find(key);
  // A JSON null counts the same as a missing key.
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

base::Status Text(const Json& object, const char* key, std::string& out) {
  const Json* v = Member(object, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return base::Failf("{} must be a string", key);
  out = v->get<std::string>();
  return {};
}

base::Status Integer(const Json& object, const char* key, std::int64_t& out) {
  const Json* v = Member(object, key);
  if (v == nullptr) return {};
  // Floats such as 1.5 or 1e3 fail, and so do unsigned values above INT64_MAX; negative integers
  // pass.
  if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX)) {
    return base::Failf("{} must be an integer", key);
  }
  out = v->get<std::int64_t>();
  return {};
}

base::Result<Descriptor> DecodeDescriptor(const Json& v, const std::string& where) {
  if (!v.is_object()) return base::Failf("{} must be an object", where);
  Descriptor d;
  // Errors carry the label, such as "config" or "layers[1]", which tells the reader which
  // descriptor is bad.
  TRY_WRAP(Text(v, "mediaType", d.media_type), where);
  TRY_WRAP(Text(v, "digest", d.digest), where);
  TRY_WRAP(Integer(v, "size", d.size), where);
  return d;
}

}  // namespace

base::Result<Manifest> DecodeManifest(std::string_view text) {
  const Json doc = TRY(base::ParseJSON(text));
  if (!doc.is_object()) return base::Failf("a manifest must be a JSON object");
  Manifest m;
  TRY(Integer(doc, "schemaVersion", m.schema_version));
  TRY(Text(doc, "mediaType", m.media_type));
  // A missing or null config leaves the default, empty Descriptor.
  if (const Json* config = Member(doc, "config")) m.config = TRY(DecodeDescriptor(*config, "config"));
  if (const Json* layers = Member(doc, "layers")) {
    if (!layers->is_array()) return base::Failf("layers must be an array");
    for (std::size_t i = 0; i < layers->size(); ++i) {
      // Layers keep their document order, which Client::Pull relies on: index 0 is the payload and
      // index 1 the signature. Any bad layer fails the whole manifest.
      m.layers.push_back(TRY(DecodeDescriptor((*layers)[i], fmt::format("layers[{}]", i))));
    }
  }
  if (const Json* annotations = Member(doc, "annotations")) {
    if (!annotations->is_object()) return base::Failf("annotations must be an object");
    for (const auto& [key, value] : annotations->items()) {
      // Every annotation value must be a string; one that is not fails the whole manifest, naming
      // its key.
      if (!value.is_string()) return base::Failf("annotations.{} must be a string", key);
      m.annotations[key] = value.get<std::string>();
    }
  }
  return m;
}

std::string digestOf(std::string_view bytes) {
  return "sha256:" + base::Sha256Hex(bytes);
}

bool IsDigest(std::string_view digest) {
  constexpr std::string_view kPrefix = "sha256:";
  // The length must be exactly 71: the 7 characters of "sha256:" and 64 digits. Upper-case hex
  // digits fail below.
  if (!digest.starts_with(kPrefix) || digest.size() != kPrefix.size() + 64) return false;
  for (const char c : digest.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace oci
