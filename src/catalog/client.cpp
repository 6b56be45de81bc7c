/*
 * Connects the source, the cache and the trusted keys. Fetch takes a signed pair from the source,
 * verifies and decodes it, then passes it to the cache. The cache's Replace calls back into a
 * check that refuses a catalogue older than the verified cached one. Cached reads the cache and
 * runs the same verification through Open. Download streams a bundle through SizedBundle into a
 * spool file, which bounds the bytes as they arrive and checks the exact total at the end.
 */
#include "catalog/client.h"

#include "base/files.h"
#include "bundle/trusted_keys.h"
#include "bundle/unpack.h"

namespace catalog {
namespace {

// Verified and decoded: what the cache and the source are both held to.
base::Result<Index> Open(const Signed& pair, const std::vector<std::string>& keys,
                         std::string_view what) {
  // A failed verification is reported with `what` as context, and decoding is not attempted.
  if (auto verified = bundle::Verify(pair.payload, pair.signature, keys); !verified) {
    return base::Fail(verified.error().Wrap(what));
  }
  return DecodeIndex(pair.payload);
}

// True when fresh must be refused: a cached catalogue without a time never blocks, while a fresh
// one without a time counts as older than any cached one that has a time.
bool Older(const Index& fresh, const Index& cached) {
  if (!cached.generated_at) return false;
  return !fresh.generated_at || *fresh.generated_at < *cached.generated_at;
}

std::string TimeText(const Index& index) {
  return index.generated_at ? base::FormatRFC3339(*index.generated_at) : "an unknown time";
}

// The bundle's bytes on their way to the spool, held to the size the
// catalogue gives.
class SizedBundle final : public oci::Sink {
 public:
  SizedBundle(Spool& spool, std::string_view name, const Version& version, const Progress& progress)
      : spool_(spool), name_(name), version_(version), progress_(progress) {}

  base::Status Write(std::string_view piece) override {
    // Checked before writing, so a piece that would overrun never reaches the spool: with a size
    // of 100 and 90 bytes spooled, a 20-byte piece fails because 110 exceeds 100.
    if (spool_.size() + static_cast<std::int64_t>(piece.size()) > version_.size) {
      return base::Failf("the bundle of {} {} is larger than the {} bytes the catalogue gives",
                         name_, version_.version, version_.size);
    }
    TRY(spool_.Write(piece));
    if (progress_) progress_(spool_.size(), version_.size);
    return {};
  }

  // Runs after the source has finished; it catches a bundle that ended short of the catalogue's
  // size.
  base::Status Complete() const {
    if (spool_.size() == version_.size) return {};
    return base::Failf("the bundle of {} {} is {} bytes, not the {} bytes the catalogue gives", name_,
                       version_.version, spool_.size(), version_.size);
  }

 private:
  Spool& spool_;
  std::string_view name_;
  const Version& version_;
  const Progress& progress_;
};

}  // namespace

Client::Client(std::string_view base_url, std::vector<std::string> keys, std::string cache_dir,
               Timeouts timeouts)
    : keys_(std::move(keys)), cache_(std::move(cache_dir)) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  base_url_ = std::string(base_url);
  src_ = NewSource(base_url_, timeouts);
}

base::Result<Index> Client::Fetch(const base::Context& ctx) const {
  const Signed fresh = TRY(src_->catalog(ctx));
  if (auto verified = bundle::Verify(fresh.payload, fresh.signature, keys_); !verified) {
    return base::Fail(verified.error().Wrap("catalogue signature"));
  }
  Index index = TRY_WRAP(DecodeIndex(fresh.payload), "catalogue is not readable");
  // A cached pair that fails to verify or decode does not block the fresh one; only a readable,
  // newer cached catalogue refuses it, and that refusal comes back through Replace as Fetch's
  // error.
  TRY(cache_.Replace(fresh, [&](const std::optional<Signed>& cached) -> base::Status {
    if (!cached) return {};
    auto before = Open(*cached, keys_, "cached catalogue signature");
    if (before && Older(index, *before)) {
      return base::Failf("catalogue generated at {} is older than the one read before, generated at {}",
                         TimeText(index), TimeText(*before));
    }
    return {};
  }));
  return index;
}

base::Result<Index> Client::Cached() const {
  if (!cache_.configured()) return base::Fail(base::kNotExist);
  return Open(TRY(cache_.Read()), keys_, "cached catalogue signature");
}

base::Result<Downloaded> Client::Download(const base::Context& ctx, std::string_view name,
                                          const Version& version, const std::string& spool_dir,
                                          const Progress& progress) const {
  if (version.size < 0 || version.size > bundle::kMaxBundleBytes) {
    return base::Failf("the catalogue gives {} {} a size of {} bytes; a bundle holds at most {}", name,
                       version.version, version.size, bundle::kMaxBundleBytes);
  }
  Downloaded out{.bundle = TRY(Spool::Create(spool_dir))};
  SizedBundle sized(*out.bundle, name, version, progress);
  out.signature = TRY(src_->bundle(ctx, name, version, sized));
  TRY(sized.Complete());
  return out;
}

}  // namespace catalog
