// Domain patterns and the web policy. The input's first line is a URL, the
// second a content type, the rest patterns (lines starting with "-" go to the
// deny list). A pattern that matches a URL must name the URL's own site, and
// a deny pattern refuses every URL that a server may read as one of its
// paths (dot segments resolved, "%2F" and "\\" taken as "/", any letter case).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/url.h"
#include "egress/public_ip.h"
#include "egress/web_policy.h"

namespace {

[[noreturn]] void Fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

void CheckPattern(const egress::DomainPattern& p, const base::Url* url) {
  for (const char c : p.host) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) {
      Fault("a pattern's domain holds a character outside its grammar", p.host);
    }
  }
  if (url == nullptr || !p.Matches(*url)) return;
  std::string host = base::AsciiLower(url->Hostname());
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host != p.host && !host.ends_with("." + p.host)) {
    Fault("a pattern matches another site", p.raw + " vs " + url->String());
  }
}

// The path as a lenient server may resolve it, in lower case.
std::vector<std::string> ServerSegments(const base::Url& url) {
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    if (piece == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!piece.empty() && piece != ".") {
      out.push_back(base::AsciiLower(piece));
    }
    piece.clear();
  };
  for (const char c : url.Path()) {
    if (c == '/' || c == '\\')
      flush();
    else
      piece.push_back(c);
  }
  flush();
  return out;
}

bool ServerMayReach(const egress::DomainPattern& p, const base::Url& url) {
  const std::vector<std::string> pieces = ServerSegments(url);
  if (pieces.size() < p.segments.size()) return false;
  for (std::size_t i = 0; i < p.segments.size(); ++i) {
    if (p.segments[i] != "*" && base::AsciiLower(p.segments[i]) != pieces[i]) return false;
  }
  return true;
}

void CheckDeny(const std::vector<std::string>& deny, const base::Url& url) {
  auto policy = egress::NewWebPolicy({}, deny, {});
  if (!policy || !policy->Allows(url)) return;
  for (const egress::DomainPattern& p : policy->deny) {
    const bool on_site = egress::DomainPattern{.host = p.host}.Matches(url);
    if (on_site && ServerMayReach(p, url)) {
      Fault("a URL a server may read as a blocked path is admitted", p.raw + " vs " + url.String());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> lines =
      Lines(std::string_view(reinterpret_cast<const char*>(data), size));
  if (lines.size() < 2) return 0;
  auto url = base::Url::Parse(lines[0]);
  (void)egress::isPublicIP(lines[0]);
  std::vector<std::string> allow, deny;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    auto pattern = egress::ParseDomainPattern(lines[i]);
    if (pattern) CheckPattern(*pattern, url ? &*url : nullptr);
    (lines[i].starts_with("-") ? deny : allow)
        .push_back(lines[i].substr(lines[i].starts_with("-")));
  }
  if (url) CheckDeny(deny, *url);
  auto policy = egress::NewWebPolicy(allow, deny, {lines[1]});
  if (!policy) return 0;
  (void)policy->Label();
  (void)policy->AllowsType(lines[1]);
  if (url && policy->Allows(*url) && !policy->allow.empty()) {
    bool any = false;
    for (const egress::DomainPattern& p : policy->allow) any = any || p.Matches(*url);
    if (!any) Fault("a URL outside the allow list is admitted", url->String());
  }
  return 0;
}
