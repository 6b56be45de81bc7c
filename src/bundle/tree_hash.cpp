/*
 * Computes treeSum by walking a directory depth first in sorted name order and feeding one SHA-256
 * with a line per directory and per file, with file contents streamed in between.
 */
#include "bundle/tree_hash.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/files.h"
#include "bundle/digest.h"
#include "bundle/tree_files.h"

namespace bundle {
namespace {

base::Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  std::vector<std::string> names = TRY(listNames(dir));
  std::sort(names.begin(), names.end());
  return names;
}

base::Status HashFile(const std::string& path, base::Sha256& sha) {
  const base::UniqueFd fd = TRY(openNoFollow(path));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::SystemError("read", path, errno));
    if (n == 0) return {};
    sha.Add(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

base::Status Walk(const std::string& path, const std::string& rel, bool is_root, base::Sha256& sha) {
  sha.Add(fmt::format("d:{}\n", rel));
  for (const std::string& name : TRY(SortedNames(path))) {
    // Only the root's record file is skipped; a file of that name deeper down is hashed.
    if (is_root && name == kTreeRecord) continue;
    const std::string child = path + "/" + name;
    const std::string child_rel = is_root ? name : rel + "/" + name;
    const Node node = TRY(statNode(child));
    if (node.type == NodeType::kDirectory) {
      TRY(Walk(child, child_rel, false, sha));
      continue;
    }
    // Anything not a directory, links included, is hashed as a file. Mode 0644 prints as "644", so
    // "a/b" gives "f:a/b:644:", then its bytes and a newline. A link fails in openNoFollow.
    sha.Add(fmt::format("f:{}:{:o}:", child_rel, node.mode));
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
