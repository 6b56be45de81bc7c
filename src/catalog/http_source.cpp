// A catalogue on an HTTP(S) server: <base>/catalog.json and its ".sig", and
// each bundle and signature at the paths the catalogue gives, below <base>.
#include "bundle/clean_path.h"
#include "catalog/source.h"
#include "oci/http_get.h"

namespace catalog {
namespace {

class HTTPSource final : public Source {
 public:
  HTTPSource(std::string base_url, std::chrono::milliseconds timeout)
      : base_url_(std::move(base_url)), timeout_(timeout) {}

  base::Result<Signed> catalog(const base::Context& ctx) const override {
    oci::StringSink payload;
    TRY(get(ctx, "catalog.json", payload, kMaxCatalogBytes));
    // Not inside the braces: a failing TRY there would leave the payload
    // already moved into the unfinished Signed undestroyed.
    std::string sig = TRY(signature(ctx, "catalog.json.sig"));
    return Signed{std::move(payload.text), std::move(sig)};
  }

  base::Result<std::string> bundle(const base::Context& ctx, std::string_view,
                                   const Version& version, oci::Sink& bundle) const override {
    TRY(get(ctx, version.bundle, bundle, kMaxBundleRead));
    return signature(ctx, version.signature);
  }

 private:
  base::Result<std::string> signature(const base::Context& ctx, const std::string& path) const {
    oci::StringSink sig;
    TRY(get(ctx, path, sig, kMaxSignatureBytes));
    return std::move(sig.text);
  }

  // GET <base>/<path>, the path cleaned so that it never climbs above the
  // base nor replaces it.
  base::Status get(const base::Context& ctx, const std::string& path, oci::Sink& body,
                   std::int64_t limit) const {
    const std::string below = bundle::CleanPath("/" + path).substr(1);
    const oci::GetAnswer answer = TRY(oci::HttpGet(ctx,
                                                   {.url = base_url_ + "/" + below,
                                                    .unreachable = "reaching the catalogue",
                                                    .timeout = timeout_,
                                                    .max_body = limit},
                                                   body));
    if (answer.status != 200) {
      return base::Failf("catalogue returned {} for {}", answer.status_text, path);
    }
    return {};
  }

  std::string base_url_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<Source> NewHTTPSource(std::string base_url, std::chrono::milliseconds timeout) {
  return std::make_unique<HTTPSource>(std::move(base_url), timeout);
}

}  // namespace catalog
