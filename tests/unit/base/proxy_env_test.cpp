#include "base/proxy_env.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace base {
namespace {

EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Which proxy each scheme takes, as libcurl picks it.
TEST(ProxyFor, PicksTheVariableLibcurlPicks) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* scheme;
    const char* want;  // proxy host; "" for a direct connection
  };
  const Case cases[] = {
      {"nothing set", {}, "https", ""},
      {"https upper case", {{"HTTPS_PROXY", "http://up:3128"}}, "https", "up"},
      {"https lower case wins", {{"HTTPS_PROXY", "http://up"}, {"https_proxy", "http://low"}}, "https", "low"},
      {"http only in lower case", {{"HTTP_PROXY", "http://up"}}, "http", ""},
      {"http lower case", {{"http_proxy", "http://low"}}, "http", "low"},
      {"wss falls back to https", {{"HTTPS_PROXY", "http://secure"}}, "wss", "secure"},
      {"wss_proxy wins", {{"wss_proxy", "http://ws"}, {"https_proxy", "http://secure"}}, "wss", "ws"},
      {"ws falls back to http", {{"http_proxy", "http://plain"}}, "ws", "plain"},
      {"ws not to upper HTTP_PROXY", {{"HTTP_PROXY", "http://plain"}}, "ws", ""},
      {"https proxy is not for http", {{"https_proxy", "http://secure"}}, "http", ""},
      {"all_proxy for the rest", {{"ALL_PROXY", "http://all"}}, "nats", "all"},
      {"scheme variable over all_proxy", {{"all_proxy", "http://all"}, {"https_proxy", "http://s"}}, "https", "s"},
      {"no scheme means http", {{"https_proxy", "bare:8080"}}, "https", "bare"},
      {"empty value is unset", {{"https_proxy", ""}, {"all_proxy", "http://all"}}, "https", "all"},
  };
  for (const auto& c : cases) {
    auto got = ProxyFor(c.scheme, "example.com", Env(c.env));
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->has_value() ? (*got)->host : "", c.want) << c.name;
  }
}

TEST(ProxyFor, ReadsPortAndCredentials) {
  auto got = ProxyFor("https", "example.com",
                      Env({{"https_proxy", "http://us%3Aer:p%40ss:w@proxy.local:3128"}}));
  ASSERT_TRUE(got && got->has_value());
  const Proxy& p = **got;
  EXPECT_EQ(p.HostPort(), "proxy.local:3128");
  EXPECT_EQ(p.user, "us:er");
  EXPECT_EQ(p.password, "p@ss:w");
  EXPECT_EQ(p.Authorization(), "Basic dXM6ZXI6cEBzczp3");  // "us:er:p@ss:w"

  auto bare = ProxyFor("https", "example.com", Env({{"https_proxy", "http://[::1]"}}));
  ASSERT_TRUE(bare && bare->has_value());
  EXPECT_EQ((*bare)->HostPort(), "[::1]:1080");
  EXPECT_EQ((*bare)->Authorization(), "");
}

TEST(ProxyFor, RefusesWhatItCannotSpeakWithoutShowingThePassword) {
  for (const char* setting : {"socks5://user:secret@proxy:1080", "https://user:secret@proxy",
                              "http://user:secret@:80", "http://user:secret@pro xy",
                              "http://user:secret@pro%40xy.example"}) {
    auto got = ProxyFor("https", "example.com", Env({{"https_proxy", setting}}));
    ASSERT_FALSE(got) << setting;
    EXPECT_EQ(got.error().message().find("secret"), std::string::npos) << got.error().message();
  }
}

TEST(BypassesProxy, MatchesNamesAddressesAndRanges) {
  struct Case {
    const char* no_proxy;
    const char* host;
    bool bypass;
  };
  const Case cases[] = {
      {"*", "anything.example", true},
      {"", "example.com", false},
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {".example.com", "api.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "notexample.com", false},
      {"example.com", "example.com.evil.net", false},
      {"EXAMPLE.com", "Api.Example.COM", true},
      {"example.com", "example.com.", true},
      {"a.test, example.com ,b.test", "example.com", true},
      {"a.test,,b.test", "example.com", false},
      {"10.0.0.0/8", "10.20.30.40", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.7", "192.168.1.7", true},
      {"192.168.1.7", "192.168.1.8", false},
      {"192.168.0.0/33", "192.168.0.1", false},
      {"fd00::/8", "[fd12::1]", true},
      {"fd00::/8", "fe80::1", false},
      {"::1", "::1", true},
      {"10.0.0.0/8", "10.example.com", false},
      {"localhost", "127.0.0.1", false},  // names are not looked up
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BypassesProxy(c.no_proxy, c.host), c.bypass) << c.no_proxy << " / " << c.host;
  }
}

TEST(ProxyFor, NoProxyInEitherCaseSendsAround) {
  const std::map<std::string, std::string> base = {{"https_proxy", "http://proxy:3128"}};
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    auto env = base;
    env[name] = "internal.example";
    auto direct = ProxyFor("https", "git.internal.example", Env(env));
    ASSERT_TRUE(direct);
    EXPECT_FALSE(direct->has_value()) << name;
    auto proxied = ProxyFor("https", "github.com", Env(env));
    ASSERT_TRUE(proxied);
    EXPECT_TRUE(proxied->has_value()) << name;
  }
}

// A host is never sent around the proxy by a list that does not name it or
// one of its parent domains.
TEST(BypassesProxy, PropertyOnlyNamedDomainsBypass) {
  std::mt19937 rng(7);
  const char* labels[] = {"a", "b", "ab", "corp", "example", "com", "x-1"};
  auto name = [&](int parts) {
    std::string n;
    for (int i = 0; i < parts; ++i) n += (i ? "." : "") + std::string(labels[rng() % 7]);
    return n;
  };
  for (int i = 0; i < 2000; ++i) {
    const std::string host = name(1 + static_cast<int>(rng() % 4));
    const std::string entry = name(1 + static_cast<int>(rng() % 3));
    const bool parent = host == entry || (host.size() > entry.size() && host.ends_with("." + entry));
    EXPECT_EQ(BypassesProxy(entry, host), parent) << entry << " / " << host;
  }
}

}  // namespace
}  // namespace base
