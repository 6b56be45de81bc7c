// Pushing artifacts to an OCI registry through the distribution API: each
// layer blob the registry lacks is uploaded (one POST for the upload, one
// PUT with the bytes), then an image manifest naming an empty config and the
// layers is put under the tag. Layer 0 is the payload, layer 1 its
// signature, as the connector pulls them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace publish {

struct Registry {
  std::string host{};  // with a port when needed
  bool plain = false;  // plain HTTP ("oci+http://")
  std::string user{};  // basic authentication when not empty
  std::string pass{};
  std::string prefix{};  // repository prefix, without "/" at either end
};

// Reads "oci://host[/prefix]" or "oci+http://host[/prefix]".
base::Result<Registry> ParseRegistry(std::string_view url);

// The repository of `name` below the registry's prefix.
std::string RepositoryOf(const Registry& registry, std::string_view name);

struct Blob {
  std::string media_type{};
  std::string_view bytes{};
};

// Uploads the layers and puts the manifest as repo:tag; returns the
// manifest's digest.
base::Result<std::string> PushArtifact(const Registry& registry, const std::string& repo,
                                       const std::string& tag, const std::vector<Blob>& layers);

// The media types the publishing tool gives its layers.
inline constexpr std::string_view kCatalogMediaType = "application/vnd.vorn.catalog.v1+json";
inline constexpr std::string_view kBundleMediaType = "application/vnd.vorn.plugin.bundle.v1.tar+gzip";
inline constexpr std::string_view kSignatureMediaType = "application/vnd.vorn.signature.v1.ed25519";

}  // namespace publish
