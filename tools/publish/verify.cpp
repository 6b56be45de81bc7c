// Verifying a bundle as the connector's store does before installing it.
#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "commands.h"
#include "bundle/digest.h"
#include "bundle/store.h"
#include "bundle/trusted_keys.h"
#include "bundle/unpack.h"

namespace publish {
namespace {

// A private temporary directory, removed with its contents on every way out.
class ScratchDir {
 public:
  static base::Result<ScratchDir> Create() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") +
                          "/connector-publish-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return base::Fail(base::SystemError("mkdtemp", pattern, errno));
    }
    return ScratchDir(pattern);
  }
  ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, "")) {}
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace

base::Result<std::string> VerifyBundle(const std::string& file, const std::string& sig) {
  const std::string bundle =
      TRY(base::ReadFile(file, static_cast<std::size_t>(bundle::kMaxBundleBytes) + 1));
  const std::string signature = TRY(base::ReadFile(sig, 4096));
  TRY(bundle::Verify(bundle, signature, bundle::loadTrustedKeys()));
  const ScratchDir scratch = TRY(ScratchDir::Create());
  const bundle::Manifest manifest = TRY(bundle::unpackBundle(bundle, scratch.path()));
  return fmt::format("{}  {} {}\n", bundle::Digest(bundle), manifest.name, manifest.version);
}

}  // namespace publish
