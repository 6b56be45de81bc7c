// The proxy variables: the input's first line is a host, the second a
// no_proxy list, the third an https_proxy setting. A list sends a host around
// the proxy whatever else it holds (entries only ever add bypasses), a chosen
// proxy is named without its credentials, and a refusal never shows the
// setting's password.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/proxy_env.h"
#include "base/url.h"

namespace {

[[noreturn]] void Fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

std::string_view Line(std::string_view& text) {
  const std::size_t nl = text.find('\n');
  const std::string_view line = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string host(Line(text)), no_proxy(Line(text)), setting(Line(text));

  const bool bypass = base::BypassesProxy(no_proxy, host);
  if (bypass && !base::BypassesProxy(no_proxy + ",other.invalid", host)) Fault("an entry removed a bypass", no_proxy);
  if (bypass && !base::BypassesProxy("10.9.8.7/32," + no_proxy, host)) Fault("an entry removed a bypass", no_proxy);

  const base::EnvLookup env = [&](const char* name) {
    const std::string_view n(name);
    if (n == "https_proxy") return setting;
    if (n == "no_proxy") return no_proxy;
    return std::string();
  };
  auto chosen = base::ProxyFor("https", host, env);
  if (!chosen) {
    auto url = base::Url::Parse(setting.find("://") == std::string::npos ? "http://" + setting : setting);
    const std::string password = url ? url->Password() : "";
    // The password as it stands in user information; elsewhere (inside a
    // scheme, say) the same letters are not a leak.
    if (!password.empty() && password.find_first_not_of('x') != std::string::npos &&
        chosen.error().message().find(":" + password + "@") != std::string::npos) {
      Fault("a refusal shows the password", chosen.error().message());
    }
    return 0;
  }
  if (chosen->has_value()) {
    if (bypass && !setting.empty()) Fault("a bypassed host was given a proxy", host);
    const base::Proxy& p = **chosen;
    if (p.host.empty() || p.port.empty()) Fault("a proxy without host or port", p.HostPort());
    if (p.HostPort().find('@') != std::string::npos) Fault("a proxy named with its credentials", p.HostPort());
  }
  return 0;
}
