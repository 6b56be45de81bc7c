/*
 * Splits the path on slashes into a stack of elements and joins the survivors. A ".." pops the
 * last real element; with none to pop it is kept in a relative path ("a/../../b" gives "../b") and
 * dropped in a rooted one ("/../x" gives "/x").
 */
#include "bundle/clean_path.h"

#include <vector>

namespace bundle {

std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // "/" stays "/" because rooted output starts with a slash; only an empty result becomes ".".
  return out.empty() ? "." : out;
}

}  // namespace bundle
