// The last good catalogue: catalog.json and catalog.json.sig in the cache
// directory, exactly the bytes that were fetched and verified.
//
// Both files are replaced through atomic renames under an exclusive lock,
// and read under a shared one, so a reader never sees the document of one
// fetch with the signature of another, across threads and processes, nor
// after a crash half-way through a replacement.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "catalog/source.h"

namespace catalog {

class Cache {
 public:
  // An empty `dir` is no cache at all.
  explicit Cache(std::string dir) : dir_(std::move(dir)) {}

  bool configured() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }

  // The cached pair; read errors as the system reports them.
  base::Result<Signed> Read() const;

  // Decides with `admit` on the cached pair (none when it cannot be read)
  // and, when it agrees, replaces both files; all under the exclusive lock.
  // Returns admit's refusal; a cache that cannot be created or written is
  // left as it was and is no error (files 0644, directory 0755).
  using Admit = std::function<base::Status(const std::optional<Signed>& cached)>;
  base::Status Replace(const Signed& fresh, const Admit& admit) const;

 private:
  std::string path(const char* name) const { return dir_ + "/" + name; }
  base::Result<Signed> readUnlocked() const;
  void finishInterrupted() const;

  std::string dir_;
};

}  // namespace catalog
