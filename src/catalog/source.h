// Where a catalogue and its bundles come from: an offline kit directory
// ("file://"), an OCI registry ("oci://", "oci+http://") or an HTTP server
// (anything else). Each source hands out a payload and its detached
// signature; a bundle streams into a sink instead of memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "bundle/unpack.h"
#include "catalog/index.h"
#include "oci/sink.h"

namespace catalog {

// A catalogue document is read up to this many bytes (a longer one is cut).
inline constexpr std::int64_t kMaxCatalogBytes = 268'435'457;
// A detached signature is 64 bytes; anything past this is not one.
inline constexpr std::int64_t kMaxSignatureBytes = 64 * 1024;
// A bundle is read up to one byte past the largest the store takes.
inline constexpr std::int64_t kMaxBundleRead = bundle::kMaxBundleBytes + 1;

struct Signed {
  std::string payload{};
  std::string signature{};
};

struct Timeouts {
  std::chrono::milliseconds http{60'000};       // per HTTP request, body included
  std::chrono::milliseconds registry{120'000};  // per registry request, body included
};

// Safe for concurrent use.
class Source {
 public:
  virtual ~Source() = default;
  virtual base::Result<Signed> catalog(const base::Context& ctx) const = 0;
  // Streams the bundle of plugin `name` at `version` into `bundle` and
  // returns its signature.
  virtual base::Result<std::string> bundle(const base::Context& ctx, std::string_view name,
                                           const Version& version, oci::Sink& bundle) const = 0;
};

// The source a catalogue URL (trailing "/" removed) names. No I/O.
std::unique_ptr<Source> NewSource(const std::string& base_url, const Timeouts& timeouts);

// The kinds of source, for NewSource.
std::unique_ptr<Source> NewDirSource(std::string dir);
std::unique_ptr<Source> NewHTTPSource(std::string base_url, std::chrono::milliseconds timeout);
// `host_and_prefix`: a host (with port), optionally "/" and a repository prefix.
std::unique_ptr<Source> NewOCISource(std::string_view host_and_prefix, bool plain,
                                     std::chrono::milliseconds timeout);

}  // namespace catalog
