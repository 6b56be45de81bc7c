// A catalogue in an OCI registry: repository <prefix>/catalog, tag "v1", and
// each plugin in repository <prefix>/<name>, tagged by version.
#include "catalog/source.h"
#include "oci/client.h"

namespace catalog {
namespace {

// Strips every leading and trailing `c`; a string made only of `c` becomes empty.
std::string_view Trim(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

class OCISource final : public Source {
 public:
  OCISource(oci::Client cl, std::string prefix) : cl_(std::move(cl)), prefix_(std::move(prefix)) {}

  base::Result<Signed> catalog(const base::Context& ctx) const override {
    oci::StringSink payload, sig;
    // The catalogue and its signature come from one pull of the "v1" tag, each sink bounded by its
    // own limit.
    TRY(cl_.Pull(ctx, repo("catalog"), "v1", {payload, oci::kMaxBodyBytes},
                 {sig, kMaxSignatureBytes}));
    return Signed{std::move(payload.text), std::move(sig.text)};
  }

  base::Result<std::string> bundle(const base::Context& ctx, std::string_view name,
                                   const Version& version, oci::Sink& bundle) const override {
    oci::StringSink sig;
    // The catalogue's version string is the tag; the bundle bytes stream into the caller's sink,
    // capped at kMaxBundleRead.
    TRY(cl_.Pull(ctx, repo(name), version.version, {bundle, kMaxBundleRead},
                 {sig, kMaxSignatureBytes}));
    return std::move(sig.text);
  }

 private:
  // Without a prefix the plugin name alone is the repository.
  std::string repo(std::string_view name) const {
    return prefix_.empty() ? std::string(name) : prefix_ + "/" + std::string(name);
  }

  oci::Client cl_;
  std::string prefix_;
};

}  // namespace

std::unique_ptr<Source> NewOCISource(std::string_view host_and_prefix, bool plain,
                                     std::chrono::milliseconds timeout) {
  // Splits at the first slash: "reg:5000/a/b/" gives host "reg:5000" and, after Trim, prefix
  // "a/b". Without a slash, substr(0, npos) keeps the whole string as the host and the prefix is
  // empty.
  const std::size_t slash = host_and_prefix.find('/');
  const std::string_view prefix =
      slash == std::string_view::npos ? std::string_view() : host_and_prefix.substr(slash + 1);
  oci::Client cl{.host = std::string(host_and_prefix.substr(0, slash)),
                 .plain = plain,
                 .timeout = timeout};
  return std::make_unique<OCISource>(std::move(cl), std::string(Trim(prefix, '/')));
}

}  // namespace catalog
