// An offline kit: a directory holding catalog.json and the bundles, each
// file beside its ".sig", flat (only the last element of a bundle's path
// counts).
#include "base/files.h"
#include "bundle/clean_path.h"
#include "catalog/read_stream.h"
#include "catalog/source.h"

namespace catalog {
namespace {

// The last element of the cleaned path.
std::string LastElement(std::string_view name) {
  const std::string clean = bundle::CleanPath(name);
  const std::size_t slash = clean.rfind('/');
  return slash == std::string::npos || clean.size() == 1 ? clean : clean.substr(slash + 1);
}

// Passes pieces on and remembers whether the sink refused one, so that only
// the kit's own failures are put down to the kit.
class Watched final : public oci::Sink {
 public:
  explicit Watched(oci::Sink& next) : next_(next) {}
  base::Status Write(std::string_view piece) override {
    auto written = next_.Write(piece);
    refused_ = !written;
    return written;
  }
  bool refused() const { return refused_; }

 private:
  oci::Sink& next_;
  bool refused_ = false;
};

class DirSource final : public Source {
 public:
  explicit DirSource(std::string dir) : dir_(std::move(dir)) {}

  base::Result<Signed> catalog(const base::Context&) const override {
    oci::StringSink payload;
    TRY(payloadOf("catalog.json", payload, kMaxCatalogBytes));
    // Not inside the braces: a failing TRY there would leave the payload
    // already moved into the unfinished Signed undestroyed.
    std::string sig = TRY(signatureOf("catalog.json"));
    return Signed{std::move(payload.text), std::move(sig)};
  }

  base::Result<std::string> bundle(const base::Context&, std::string_view, const Version& version,
                                   oci::Sink& bundle) const override {
    const std::string element = LastElement(version.bundle);
    TRY(payloadOf(element, bundle, kMaxBundleRead));
    return signatureOf(element);
  }

 private:
  base::Status payloadOf(const std::string& element, oci::Sink& sink, std::int64_t limit) const {
    Watched watched(sink);
    auto copied = StreamFile(dir_ + "/" + element, watched, limit);
    if (!copied && !watched.refused()) return base::Fail(copied.error().Wrap("offline kit"));
    return copied;
  }

  base::Result<std::string> signatureOf(const std::string& element) const {
    auto sig = base::ReadFile(dir_ + "/" + element + ".sig", kMaxSignatureBytes);
    if (!sig) {
      return base::Fail(sig.error().WrapAs(fmt::format("offline kit: {} is not signed: {}", element,
                                                       sig.error().message())));
    }
    return std::move(*sig);
  }

  std::string dir_;
};

}  // namespace

std::unique_ptr<Source> NewDirSource(std::string dir) {
  return std::make_unique<DirSource>(std::move(dir));
}

}  // namespace catalog
