// A small read-only client of an OCI registry (the distribution "/v2/" API):
// it pulls artifacts published as an image manifest whose layer 0 is a
// payload and layer 1 its detached signature, and checks each blob against
// the SHA-256 digest the manifest names while the blob streams into its sink.
// No pushing, no token exchange, no listing of tags.
//
// Holds no mutable state: concurrent pulls are independent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "oci/manifest.h"
#include "oci/sink.h"

namespace oci {

// A manifest (and any body whose caller names no smaller cap) is read up to
// this many bytes; a longer one is cut there.
inline constexpr std::int64_t kMaxBodyBytes = 64 << 20;

// Where one pulled layer goes, and where its body is cut (a cut blob then
// fails its digest check).
struct Layer {
  Sink& sink;
  std::int64_t limit = kMaxBodyBytes;
};

class Client {
 public:
  std::string host{};  // with a port when needed
  bool plain = false;  // plain HTTP instead of HTTPS
  std::string user{};  // basic authentication when not empty
  std::string pass{};
  std::chrono::milliseconds timeout{120'000};  // per request, body included

  // Fetches the manifest of repo:tag, then its first two layers into
  // `payload` and `signature`; further layers are ignored.
  base::Status Pull(const base::Context& ctx, std::string_view repo, std::string_view tag,
                    Layer payload, Layer signature) const;

  // scheme://host/v2/<repo>/<kind>/<reference>
  std::string url(std::string_view repo, std::string_view kind, std::string_view reference) const;

 private:
  base::Status blob(const base::Context& ctx, std::string_view repo, const Descriptor& layer,
                    Layer into) const;
  base::Status get(const base::Context& ctx, const std::string& url, std::string_view accept,
                   Sink& body, std::int64_t limit) const;
};

}  // namespace oci
