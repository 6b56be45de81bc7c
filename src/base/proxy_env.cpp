#include "base/proxy_env.h"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include <charconv>
#include <cstdlib>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "base/url.h"

namespace base {
namespace {

using Bytes = std::vector<unsigned char>;

// The address's bytes in network order, or nothing when `text` is not an IP
// address (brackets around IPv6 allowed).
std::optional<Bytes> AddressBytes(std::string_view text) {
  // Brackets are stripped only when both are present, and "[]" alone is left as it is.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (auto v4 = boost::urls::parse_ipv4_address(text)) {
    const auto b = v4->to_bytes();
    return Bytes(b.begin(), b.end());
  }
  if (auto v6 = boost::urls::parse_ipv6_address(text)) {
    const auto b = v6->to_bytes();
    return Bytes(b.begin(), b.end());
  }
  return std::nullopt;
}

// "10.0.0.0/8", "fd00::/8", or a single address (all its bits).
bool InRange(const Bytes& host, std::string_view entry) {
  const std::size_t slash = entry.find('/');
  const auto net = AddressBytes(entry.substr(0, slash));
  // An IPv4 host never matches an IPv6 entry or the reverse, because their byte counts (4 and 16)
  // differ.
  if (!net || net->size() != host.size()) return false;
  std::size_t bits = host.size() * 8;
  if (slash != std::string_view::npos) {
    const std::string_view len = entry.substr(slash + 1);
    const auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
    if (ec != std::errc() || end != len.data() + len.size() || bits > host.size() * 8) return false;
  }
  for (std::size_t i = 0; i < bits; ++i) {
    // Bit i comes from byte i/8, most significant bit first; for example, bit 9 uses byte 1 with
    // mask 0x40.
    const unsigned mask = 0x80u >> (i % 8);
    if ((host[i / 8] & mask) != ((*net)[i / 8] & mask)) return false;
  }
  return true;
}

bool NameMatches(std::string_view host, std::string_view entry) {
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (host.ends_with('.')) host.remove_suffix(1);
  if (entry.empty()) return false;
  const std::string h = AsciiLower(host), e = AsciiLower(entry);
  // Matches the entry itself or any subdomain. With the entry "example.com", "a.example.com"
  // matches because a dot precedes the suffix, while "badexample.com" does not.
  return h == e || (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.');
}

// The first variable of `names` that is set.
std::string FirstSet(const EnvLookup& env, std::initializer_list<std::string> names) {
  for (const auto& name : names) {
    // A variable set to the empty string counts as unset.
    if (std::string value = env(name.c_str()); !value.empty()) return value;
  }
  return {};
}

std::string ProxySetting(std::string_view scheme, const EnvLookup& env) {
  const std::string lower = AsciiLower(scheme) + "_proxy";
  const std::string upper = AsciiUpper(lower);
  // For "http" only the lower-case variable is read. For "wss" the order is wss_proxy, WSS_PROXY,
  // https_proxy, HTTPS_PROXY, all_proxy, then ALL_PROXY.
  std::string value = lower == "http_proxy" ? FirstSet(env, {lower}) : FirstSet(env, {lower, upper});
  if (value.empty() && lower == "ws_proxy") value = FirstSet(env, {"http_proxy"});
  if (value.empty() && lower == "wss_proxy") value = FirstSet(env, {"https_proxy", "HTTPS_PROXY"});
  if (value.empty()) value = FirstSet(env, {"all_proxy", "ALL_PROXY"});
  return value;
}

// A host name of letters, digits, "-", "_" and dots, or an IP address: a
// decoded escape ("%40") must not smuggle "@" or "," into the name that a
// connection and a message use.
bool UsableHost(std::string_view host) {
  if (host.empty()) return false;
  if (AddressBytes(host)) return true;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Result<Proxy> ParseProxy(const std::string& setting) {
  // libcurl takes a proxy without a scheme as an http:// one.
  const std::string text = setting.find("://") == std::string::npos ? "http://" + setting : setting;
  auto url = Url::Parse(text);
  // The host check runs on the decoded host name, and an empty host is refused too.
  if (!url || !UsableHost(url->Hostname())) return Failf("the proxy setting is not a valid URL");
  Proxy proxy{.url = text,
              .host = url->Hostname(),
              .port = url->Port().empty() ? "1080" : url->Port(),
              .user = url->User(),
              .password = url->Password()};
  // The scheme is checked after the Proxy is built, so the error can name the proxy by HostPort
  // without its credentials.
  if (url->Scheme() != "http") {
    return Failf("proxy {}: the scheme {:?} is not supported; use an http:// proxy", proxy.HostPort(),
                 url->Scheme());
  }
  return proxy;
}

}  // namespace

std::string Proxy::HostPort() const {
  // A colon can only come from an IPv6 address, since UsableHost refuses colons in names; host
  // "::1" with port "8080" gives "[::1]:8080".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + port;
}

std::string Proxy::Authorization() const {
  // Either part being set counts as credentials; user "u" with no password encodes "u:".
  if (user.empty() && password.empty()) return {};
  return "Basic " + Base64Encode(user + ":" + password);
}

std::string SystemEnv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool BypassesProxy(std::string_view no_proxy, std::string_view host) {
  const auto address = AddressBytes(host);
  for (std::string_view rest = no_proxy; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry == "*") return true;
    if (entry.empty()) continue;
    // An IP host is tested only against address and range entries, and a named host only by
    // suffix.
    if (address ? InRange(*address, entry) : NameMatches(host, entry)) return true;
  }
  return false;
}

Result<std::optional<Proxy>> ProxyFor(std::string_view scheme, std::string_view host,
                                      const EnvLookup& env) {
  const std::string setting = ProxySetting(scheme, env);
  if (setting.empty()) return std::nullopt;
  // no_proxy is consulted only once a proxy is set, so a malformed proxy URL is not reported for
  // hosts that bypass it.
  if (BypassesProxy(FirstSet(env, {"no_proxy", "NO_PROXY"}), host)) return std::nullopt;
  return TRY(ParseProxy(setting));
}

}  // namespace base
