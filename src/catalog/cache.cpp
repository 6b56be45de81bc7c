#include "catalog/cache.h"

#include <cstdio>
#include <filesystem>

#include "base/file_lock.h"
#include "base/files.h"

namespace catalog {
namespace {

constexpr const char* kDocument = "catalog.json";
constexpr const char* kSignature = "catalog.json.sig";
constexpr const char* kLock = "catalog.lock";

// A pair is replaced in four steps: the new document and signature are
// written beside the old ones under these names, then the document and the
// signature are renamed over theirs. Whenever the process stops, one whole
// pair is on disk: while the document's ".next" file exists the old pair
// stands; once it has been renamed, the new document's signature is the
// ".next" one until that is renamed too.
constexpr const char* kDocumentNext = "catalog.json.next";
constexpr const char* kSignatureNext = "catalog.json.sig.next";

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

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
  const bool renamed = !Exists(path(kDocumentNext)) && Exists(path(kSignatureNext));
  pair.signature = TRY(base::ReadFile(path(renamed ? kSignatureNext : kSignature),
                                      static_cast<std::size_t>(kMaxSignatureBytes)));
  return pair;
}

base::Result<Signed> Cache::Read() const {
  // Without a lock (no cache directory yet, or no access) the read goes on:
  // a torn pair then fails its signature check.
  const auto lock = base::FileLock::Acquire(path(kLock), base::FileLock::Kind::kShared, 0644);
  return readUnlocked();
}

// Ends a replacement that stopped half-way: a pair whose document was not
// renamed yet is dropped, one whose signature was not is completed.
void Cache::finishInterrupted() const {
  std::error_code ignored;
  if (Exists(path(kDocumentNext))) {
    std::filesystem::remove(path(kDocumentNext), ignored);
    std::filesystem::remove(path(kSignatureNext), ignored);
  } else if (Exists(path(kSignatureNext))) {
    std::filesystem::rename(path(kSignatureNext), path(kSignature), ignored);
  }
}

base::Status Cache::Replace(const Signed& fresh, const Admit& admit) const {
  if (!configured() || !MakeDir(dir_)) return {};
  const auto lock = base::FileLock::Acquire(path(kLock), base::FileLock::Kind::kExclusive, 0644);
  if (!lock) return {};
  finishInterrupted();
  auto cached = readUnlocked();
  TRY(admit(cached ? std::optional<Signed>(std::move(*cached)) : std::nullopt));
  // Whatever fails, what finishInterrupted leaves is one whole pair: the
  // old one unless the document was renamed.
  if (base::WriteFileAtomic(path(kDocumentNext), fresh.payload, 0644) &&
      base::WriteFileAtomic(path(kSignatureNext), fresh.signature, 0644)) {
    (void)std::rename(path(kDocumentNext).c_str(), path(kDocument).c_str());
  }
  finishInterrupted();
  return {};
}

}  // namespace catalog
