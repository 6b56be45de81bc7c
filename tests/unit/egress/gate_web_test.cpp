// Web requests: only to vetted public addresses, and to exactly the one
// vetted.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "egress/http_gate.h"
#include "unit/egress/gate_test_util.h"
#include "unit/egress/http_test_server.h"
#include "support/tinyproxy.h"
#include "unit/egress/net_namespace.h"

namespace egress {
namespace {

using testing::HostRule;
using testing::HttpTestServer;
using testing::Outcome;
using testing::Reply;
using testing::ScriptedLookup;
using testing::SeenRequest;
using testing::WebRule;

base::Result<HTTPResponse> Get(HTTPGate& gate, const std::string& url) {
  return gate.Do(base::Context::Background(), "", "GET", url, {}, "", false);
}

// "2002:7f00:0001::" for 127.0.0.1: the 6to4 prefix of the IPv4 address.
std::string SixToFour(const std::string& v4) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(v4.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  char out[32];
  std::snprintf(out, sizeof out, "2002:%02x%02x:%02x%02x::", a, b, c, d);
  return out;
}

struct Refusal {
  std::string host;  // as the URL writes it
  std::string want;
};

// Every kind of address that is not public, in every form that carries an
// IPv4 address inside IPv6, both as the URL's host and as a resolver's
// answer for a name.
std::vector<Refusal> NonPublicCases(ScriptedLookup& lookup) {
  const std::vector<std::string> v4 = {
      "127.0.0.1",  "10.1.2.3",  "172.16.5.4", "192.168.1.1", "169.254.169.254", "169.254.1.1",
      "100.64.0.1", "224.0.0.1", "239.1.2.3",  "0.0.0.0",     "0.1.2.3"};
  std::vector<std::string> forms = {"::1",     "fc00::1", "fd12:3456::1", "fe80::1",
                                    "ff02::1", "ff05::1", "ff0e::1",      "::"};
  for (const std::string& a : v4) {
    for (const std::string& f : {a, "::ffff:" + a, "::" + a, "64:ff9b::" + a, SixToFour(a)}) {
      forms.push_back(f);
    }
  }
  std::vector<Refusal> cases;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    const std::string& f = forms[i];
    const bool v6 = f.find(':') != std::string::npos;
    cases.push_back({v6 ? "[" + f + "]" : f, "vorn/http: " + f + " is not a public address"});
    const std::string name = "n" + std::to_string(i) + ".test";
    lookup.Answer(name, {{f}});
    cases.push_back(
        {name, "vorn/http: " + name + " resolves to " + f + ", which is not a public address"});
  }
  lookup.Answer("mixed.test", {{"203.0.113.10", "10.0.0.1"}});
  cases.push_back(
      {"mixed.test", "vorn/http: mixed.test resolves to 10.0.0.1, which is not a public address"});
  lookup.Answer("mixed6.test", {{"2001:db8::1", "::ffff:192.168.0.1"}});
  cases.push_back({"mixed6.test",
                   "vorn/http: mixed6.test resolves to ::ffff:192.168.0.1, which "
                   "is not a public address"});
  lookup.Answer("empty.test", {{}});
  cases.push_back({"empty.test", "vorn/http: empty.test resolves to nothing"});
  cases.push_back({"gone.test", "vorn/http: cannot resolve gone.test: no such host"});
  return cases;
}

TEST(GateWebTest, NonPublicAddressesAreRefusedInEveryForm) {
  HttpTestServer decoy([](const SeenRequest&) { return Reply{.body = "reached"}; });
  const std::string port = ":" + std::to_string(decoy.port());
  ScriptedLookup lookup;
  const std::vector<Refusal> cases = NonPublicCases(lookup);
  int journalled = 0;
  auto gate = NewHTTPGate(
      {WebRule()}, {}, [&](const HTTPLogEntry& e) { journalled += e.status == 0; },
      GateOptions{.lookup = lookup.Func()});
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(Outcome(Get(*gate, "http://" + c.host + port + "/x")), c.want);
    if (c.host.ends_with(".test")) {
      EXPECT_EQ(lookup.Questions(c.host), 1);
    }
  }
  EXPECT_EQ(journalled, static_cast<int>(cases.size()));

  // Numeric forms that the system resolver reads as 127.0.0.1.
  auto system = NewHTTPGate({WebRule()}, {}, nullptr);
  for (const std::string host : {"2130706433", "0x7f.1", "127.1", "0177.0.0.1", "0x7f000001"}) {
    EXPECT_EQ(Outcome(Get(*system, "http://" + host + port + "/x")),
              "vorn/http: " + host + " resolves to 127.0.0.1, which is not a public address");
  }
  EXPECT_EQ(decoy.Connections(), 0);
}

TEST(GateWebTest, WebRulesRefuseBeforeResolving) {
  ScriptedLookup lookup;
  lookup.Answer("example.org", {{"203.0.113.10"}});
  auto gate = NewHTTPGate({WebRule({}, {"pastebin.com"}, {}, {"GET", "head"}), WebRule()}, {},
                          nullptr, GateOptions{.lookup = lookup.Func()});
  const base::Context bg = base::Context::Background();
  EXPECT_EQ(Outcome(gate->Do(bg, "api", "GET", "https://example.org/", {}, "", false)),
            "vorn/http: a web request never carries a credential");
  EXPECT_EQ(Outcome(gate->Do(bg, "", "POST", "https://example.org/", {}, "", false)),
            "vorn/http: POST is not permitted on the web");
  // Only the first web rule takes part.
  EXPECT_EQ(Outcome(Get(*gate, "https://paste.pastebin.com/raw")),
            "vorn/http: paste.pastebin.com is on the blocked list (pastebin.com)");
  EXPECT_EQ(Outcome(Get(*gate, "https://pastebin.com/a/../raw")),
            "vorn/http: pastebin.com is on the blocked list (pastebin.com)");
  EXPECT_EQ(lookup.Questions("example.org"), 0);
}

// The only test that sends a web request: inside a network namespace of its
// own, where 203.0.113.10 and .11 (documentation addresses, so public to the
// gate) sit on the loopback and nothing can leave the machine.
TEST(GateWebTest, WebRequestsGoToExactlyTheVettedAddress) {
  const std::string why = testing::RunInNetNamespace({"203.0.113.10", "203.0.113.11"}, [] {
    auto route = [](const SeenRequest& r) {
      if (r.target == "/html")
        return Reply{.headers = {{"Content-Type", "text/html"}}, .body = "<p>"};
      if (r.target == "/untyped") return Reply{.headers = {}, .body = "?"};
      if (r.target == "/missing") {
        return Reply{.status = 404, .headers = {{"Content-Type", "text/html"}}, .body = "gone"};
      }
      return Reply{.headers = {{"Content-Type", "application/json; charset=utf-8"}},
                   .body = "{\"at\":\"" + r.local_address + "\"}"};
    };
    HttpTestServer first(route, "203.0.113.10");
    ASSERT_NE(first.port(), 0);
    HttpTestServer second(route, "203.0.113.11", first.port());
    HttpTestServer decoy(route, "127.0.0.1", first.port());
    ASSERT_NE(second.port(), 0);
    ASSERT_NE(decoy.port(), 0);
    const std::string port = ":" + std::to_string(first.port());
    ScriptedLookup lookup;
    lookup.Answer("docs.example", {{"203.0.113.10"}});
    lookup.Answer("rebind.example", {{"203.0.113.10"}, {"127.0.0.1"}});
    lookup.Answer("moved.example", {{"203.0.113.10"}, {"203.0.113.11"}});
    std::vector<HTTPLogEntry> journal;
    auto gate = NewHTTPGate(
        {HostRule("203.0.113.11" + port), WebRule({}, {}, {"application/json"})}, {},
        [&](const HTTPLogEntry& e) { journal.push_back(e); }, GateOptions{.lookup = lookup.Func()});

    auto ok = Get(*gate, "http://docs.example" + port + "/json");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->body, "{\"at\":\"203.0.113.10\"}");
    EXPECT_EQ(first.Requests().back().Header("host"), "docs.example" + port);
    // The content type is checked on 2xx answers only.
    auto missing = Get(*gate, "http://docs.example" + port + "/missing");
    ASSERT_TRUE(missing) << missing.error().message();
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "gone");
    EXPECT_EQ(Outcome(Get(*gate, "http://docs.example" + port + "/json")), "200");
    EXPECT_EQ(first.Connections(), 1);  // kept alive across the three
    EXPECT_EQ(Outcome(Get(*gate, "http://docs.example" + port + "/html")),
              "vorn/http: content type text/html is not among the allowed types");
    EXPECT_EQ(journal.back().status, 200);
    EXPECT_EQ(Outcome(Get(*gate, "http://docs.example" + port + "/untyped")),
              "vorn/http: the response declares no usable content type (\"\")");
    EXPECT_EQ(lookup.Questions("docs.example"), 5);

    // A resolver that turns to a private address after vetting: the request
    // went to the vetted address, asking once; the next one is refused.
    auto rebound = Get(*gate, "http://rebind.example" + port + "/json");
    ASSERT_TRUE(rebound) << rebound.error().message();
    EXPECT_EQ(rebound->body, "{\"at\":\"203.0.113.10\"}");
    EXPECT_EQ(lookup.Questions("rebind.example"), 1);
    EXPECT_EQ(Outcome(Get(*gate, "http://rebind.example" + port + "/json")),
              "vorn/http: rebind.example resolves to 127.0.0.1, which is not a public address");

    // A connection is kept for its vetted address only.
    auto before = Get(*gate, "http://moved.example" + port + "/json");
    auto after = Get(*gate, "http://moved.example" + port + "/json");
    ASSERT_TRUE(before && after);
    EXPECT_EQ(before->body, "{\"at\":\"203.0.113.10\"}");
    EXPECT_EQ(after->body, "{\"at\":\"203.0.113.11\"}");
    EXPECT_EQ(second.Requests().back().Header("host"), "moved.example" + port);

    EXPECT_EQ(decoy.Connections(), 0);
  });
  if (!why.empty()) {
    GTEST_SKIP() << "no network namespace of its own for the public test addresses (" << why
                 << "); run as root or where unprivileged network namespaces are allowed";
  }
}


base::EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Through a forward proxy (a real tinyproxy in the same namespace): a web
// request asks the proxy for a tunnel to the vetted address, never by name,
// so the proxy cannot look the name up again; a host rule's request is
// forwarded as usual; no_proxy sends a host around the proxy.
TEST(GateWebTest, WebRequestsTunnelThroughAProxyToTheVettedAddress) {
  const std::string why = testing::RunInNetNamespace({"203.0.113.10", "203.0.113.11"}, [] {
    auto route = [](const SeenRequest& r) {
      return Reply{.headers = {{"Content-Type", "application/json"}},
                   .body = "{\"at\":\"" + r.local_address + "\"}"};
    };
    HttpTestServer web(route, "203.0.113.10");
    HttpTestServer host(route, "203.0.113.11", web.port());
    ASSERT_NE(host.port(), 0);
    const std::string port = ":" + std::to_string(web.port());
    ScriptedLookup lookup;
    lookup.Answer("docs.example", {{"203.0.113.10"}});
    const std::vector<Rule> rules = {HostRule("203.0.113.11" + port), WebRule({}, {}, {"application/json"})};
    auto gate_via = [&](std::map<std::string, std::string> env) {
      return NewHTTPGate(rules, {}, nullptr, GateOptions{.lookup = lookup.Func(), .env = Env(std::move(env))});
    };

    testing_support::Tinyproxy proxy;
    auto proxied = gate_via({{"http_proxy", proxy.Url()}});
    auto web_answer = Get(*proxied, "http://docs.example" + port + "/json");
    ASSERT_TRUE(web_answer) << web_answer.error().message();
    EXPECT_EQ(web_answer->body, "{\"at\":\"203.0.113.10\"}");
    EXPECT_EQ(web.Requests().back().Header("host"), "docs.example" + port);
    auto host_answer = Get(*proxied, "http://203.0.113.11" + port + "/json");
    ASSERT_TRUE(host_answer) << host_answer.error().message();
    EXPECT_TRUE(proxy.Saw("CONNECT 203.0.113.10" + port + " ")) << ::testing::PrintToString(proxy.Requests());
    EXPECT_TRUE(proxy.Saw("GET http://203.0.113.11" + port + "/json"));
    EXPECT_FALSE(proxy.Saw("docs.example"));

    const std::size_t seen = proxy.Requests().size();
    auto around = gate_via({{"http_proxy", proxy.Url()}, {"no_proxy", ".example,203.0.113.0/24"}});
    ASSERT_TRUE(Get(*around, "http://docs.example" + port + "/json"));
    ASSERT_TRUE(Get(*around, "http://203.0.113.11" + port + "/json"));
    EXPECT_EQ(proxy.Requests().size(), seen);

    // A proxy that wants a password gets the one in the URL; a wrong one
    // and a proxy that refuses fail clearly, and no message shows the password.
    testing_support::Tinyproxy guarded({.user = "gate", .password = "right-horse"});
    auto authed = gate_via({{"http_proxy", guarded.Url()}});
    auto through = Get(*authed, "http://docs.example" + port + "/json");
    EXPECT_TRUE(through) << through.error().message();
    const std::string wrong_url = "http://gate:wrong-battery@127.0.0.1:" + std::to_string(guarded.port());
    const std::string wrong = Outcome(Get(*gate_via({{"http_proxy", wrong_url}}), "http://docs.example" + port + "/json"));
    // tinyproxy answers a tunnel's wrong password with 401, not 407.
    EXPECT_EQ(wrong, "vorn/http: CONNECT tunnel failed, response 401");
    EXPECT_EQ(wrong.find("wrong-battery"), std::string::npos) << wrong;
    testing_support::Tinyproxy refusing({.refuse_all = true});
    const std::string refused = Outcome(Get(*gate_via({{"http_proxy", refusing.Url()}}), "http://docs.example" + port + "/json"));
    EXPECT_EQ(refused, "vorn/http: CONNECT tunnel failed, response 403");
    EXPECT_EQ(web.Connections() + host.Connections(), 5);
  });
  if (!why.empty()) {
    GTEST_SKIP() << "no network namespace of its own for the public test addresses (" << why
                 << "); run as root or where unprivileged network namespaces are allowed";
  }
}

}  // namespace
}  // namespace egress
