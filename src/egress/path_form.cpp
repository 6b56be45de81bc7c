/*
 * Decides whether a URL's path has segments that servers could resolve differently, checking both
 * the encoded and the decoded path.
 */
#include "egress/path_form.h"

#include <boost/url/parse.hpp>

#include "base/text.h"

namespace egress {

bool IsPlainPath(const base::Url& url) {
  const std::string text = url.String();
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return false;
  // Lower-cased so that "%2F" and "%2f" are caught alike.
  const std::string raw = base::AsciiLower(parsed->encoded_path());
  if (raw.find("%2f") != std::string::npos) return false;
  const std::string path = url.Path();
  if (path.find('\\') != std::string::npos) return false;
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // A segment's name ends at ";", so "..;x" counts as ".."; e.g. "/a/..;x/b" returns false.
    const std::string_view name = segment.substr(0, segment.find(';'));
    if (name == "." || name == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

}  // namespace egress
