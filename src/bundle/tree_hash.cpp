#include "bundle/tree_hash.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/files.h"
#include "bundle/digest.h"

namespace bundle {
namespace {

base::Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::SystemError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(base::SystemError("read", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

base::Status HashFile(const std::string& path, base::Sha256& sha) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::SystemError("open", path, errno));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::Fail(base::SystemError("read", path, err));
    }
    if (n == 0) break;
    sha.Add(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return {};
}

base::Status Walk(const std::string& path, const std::string& rel, bool is_root, base::Sha256& sha) {
  sha.Add(fmt::format("d:{}\n", rel));
  for (const std::string& name : TRY(SortedNames(path))) {
    if (is_root && name == kTreeRecord) continue;
    const std::string child = path + "/" + name;
    const std::string child_rel = is_root ? name : rel + "/" + name;
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0) return base::Fail(base::SystemError("stat", child, errno));
    if (S_ISDIR(st.st_mode)) {
      TRY(Walk(child, child_rel, false, sha));
      continue;
    }
    sha.Add(fmt::format("f:{}:{:o}:", child_rel, st.st_mode & 0777));
    TRY(HashFile(child, sha));
    sha.Add("\n");
  }
  return {};
}

}  // namespace

base::Result<std::string> treeSum(const std::string& dir) {
  base::Sha256 sha;
  TRY(Walk(dir, ".", true, sha));
  return sha.HexDigest();
}

}  // namespace bundle
