#include "catalog/cache.h"

#include <filesystem>

#include "base/files.h"
#include "catalog/file_lock.h"

namespace catalog {
namespace {

constexpr const char* kDocument = "catalog.json";
constexpr const char* kSignature = "catalog.json.sig";
constexpr const char* kLock = "catalog.lock";

// Creates `dir` and its parents; the directory itself gets mode 0755.
bool MakeDir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return false;
  fs::permissions(dir, fs::perms(0755), ec);
  return !ec;
}

}  // namespace

base::Result<Signed> Cache::readUnlocked() const {
  Signed pair;
  pair.payload = TRY(base::ReadFile(path(kDocument), static_cast<std::size_t>(kMaxCatalogBytes)));
  pair.signature = TRY(base::ReadFile(path(kSignature), static_cast<std::size_t>(kMaxSignatureBytes)));
  return pair;
}

base::Result<Signed> Cache::Read() const {
  // Without a lock (no cache directory yet, or no access) the read goes on:
  // a torn pair then fails its signature check.
  const auto lock = FileLock::Acquire(path(kLock), FileLock::Kind::kShared);
  return readUnlocked();
}

base::Status Cache::Replace(const Signed& fresh, const Admit& admit) const {
  if (!configured() || !MakeDir(dir_)) return {};
  const auto lock = FileLock::Acquire(path(kLock), FileLock::Kind::kExclusive);
  if (!lock) return {};
  auto cached = readUnlocked();
  TRY(admit(cached ? std::optional<Signed>(std::move(*cached)) : std::nullopt));
  // The document first: a reader that takes no lock sees, at worst, a new
  // document with an old signature, which it refuses.
  if (base::WriteFileAtomic(path(kDocument), fresh.payload, 0644)) {
    (void)base::WriteFileAtomic(path(kSignature), fresh.signature, 0644);
  }
  return {};
}

}  // namespace catalog
