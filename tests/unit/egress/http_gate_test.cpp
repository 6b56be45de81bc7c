#include "egress/http_gate.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "base/log.h"
#include "unit/egress/gate_test_util.h"
#include "unit/egress/http_test_server.h"

namespace egress {
namespace {

using nlohmann::json;
using testing::HostRule;
using testing::HttpTestServer;
using testing::Outcome;
using testing::Reply;
using testing::SeenRequest;
using testing::WebRule;

base::Result<HTTPResponse> Get(HTTPGate& gate, const std::string& url,
                               const std::map<std::string, std::string>& headers = {},
                               const std::string& credential = "") {
  return gate.Do(base::Context::Background(), credential, "GET", url, headers, "", false);
}

// What the server saw of its latest request: "METHOD target", or "" when
// nothing arrived since `before` requests.
std::string SeenSince(const HttpTestServer& server, std::size_t before) {
  const std::vector<SeenRequest> seen = server.Requests();
  if (seen.size() == before) return "";
  return seen.back().method + " " + seen.back().target;
}

// A server whose answers all wait until Open (or its end).
class HeldServer {
 public:
  HeldServer()
      : server_([this](const SeenRequest&) {
          Wait();
          return Reply{.body = "late"};
        }) {}
  ~HeldServer() { Open(); }

  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  const HttpTestServer& server() const { return server_; }
  std::shared_ptr<HTTPGate> Gate(GateOptions options) const {
    return NewHTTPGate({HostRule("127.0.0.1:" + std::to_string(server_.port()))}, {}, nullptr,
                       std::move(options));
  }

 private:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  HttpTestServer server_;  // last: its threads use the rest
};

// The JSON text of a `vorn/url_allowed` answer.
std::string Verdict(bool allowed, const std::string& reason) {
  return base::DumpJSON(json{{"allowed", allowed}, {"reason", reason}});
}

bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

TEST(HTTPGateTest, RulesDecideWhatGoesOut) {
  HttpTestServer server([](const SeenRequest&) { return Reply{.body = "ok"}; });
  const std::string port = std::to_string(server.port());
  const std::string host = "127.0.0.1:" + port;
  const std::string o = server.Origin();
  const std::string local = "http://localhost:" + port;
  auto gate = NewHTTPGate({HostRule(host, {"GET", "post", "HEAD"}, {"/rest/api/"}),
                           HostRule("localhost:" + port, {"GET"}, {"/a/"}),
                           HostRule("localhost:" + port, {"DELETE"}, {"/b/"}),
                           HostRule("LOCALHOST:" + port, {"PATCH"})},
                          {}, nullptr);
  auto not_plain = [](const std::string& path) {
    return "vorn/http: path " + path +
           " is not plain (a \".\" or \"..\" segment, an encoded \"/\" or a backslash), so no "
           "path rule can admit it";
  };
  const std::string outside = " is outside what this instance may call";
  struct Case {
    std::string method, url, want, seen;  // seen: what reached the server, "" for nothing
  };
  const std::vector<Case> cases = {
      {"GET", o + "/rest/api/x", "200", "GET /rest/api/x"},
      {"", o + "/rest/api/x?q=1", "200", "GET /rest/api/x?q=1"},
      {"Post", o + "/rest/api/x", "200", "Post /rest/api/x"},
      {"head", o + "/rest/api/x", "200", "head /rest/api/x"},
      {"GET", local + "/a/1", "200", "GET /a/1"},
      {"DELETE", local + "/b/1", "200", "DELETE /b/1"},
      {"patch", local + "/any/../where", "200", "patch /where"},  // no path rule for PATCH
      {"PUT", o + "/rest/api/x", "vorn/http: PUT is not permitted on " + host, ""},
      // The first rule for the host that leaves the method out speaks, even
      // when another rule has the method but not the path.
      {"GET", local + "/b/1", "vorn/http: GET is not permitted on localhost:" + port, ""},
      {"DELETE", local + "/a/1", "vorn/http: DELETE is not permitted on localhost:" + port, ""},
      {"GET", o + "/admin", "vorn/http: path /admin" + outside, ""},
      {"GET", o + "/rest/api", "vorn/http: path /rest/api" + outside, ""},
      {"GET", o, "vorn/http: path " + outside, ""},
      {"GET", o + "/rest/api/../../admin", not_plain("/rest/api/../../admin"), ""},
      {"GET", o + "/rest/api/%2e%2E/%2E./admin", not_plain("/rest/api/../../admin"), ""},
      {"GET", o + "/rest/api/..%2f..%2fadmin", not_plain("/rest/api/../../admin"), ""},
      {"GET", o + "/rest/api/x%2Fy", not_plain("/rest/api/x/y"), ""},
      {"GET", o + "/rest/api/..;/admin", not_plain("/rest/api/..;/admin"), ""},
      {"GET", o + "/rest/api/./x", not_plain("/rest/api/./x"), ""},
      {"GET", o + "/rest/api/x%5c..%5c..%5cadmin", not_plain("/rest/api/x\\..\\..\\admin"), ""},
      {"GET", "http://127.0.0.1/rest/api/x",
       "vorn/http: 127.0.0.1 is not allowed for this instance", ""},
      {"GET", "http://127.0.0.1:1/rest/api/x",
       "vorn/http: 127.0.0.1:1 is not allowed for this instance", ""},
      {"GET", host + "/rest/api/x", "vorn/http: \"" + host + "/rest/api/x\" is not a usable URL",
       ""},
      {"GET", "localhost/rest/api/x", "vorn/http: \"localhost/rest/api/x\" is not a usable URL",
       ""},
      {"GET", "http:///rest/api/x", "vorn/http: \"http:///rest/api/x\" is not a usable URL", ""},
      {"GET", "http://local host/", "vorn/http: \"http://local host/\" is not a usable URL", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    const std::size_t before = server.Requests().size();
    EXPECT_EQ(Outcome(gate->Do(base::Context::Background(), "", c.method, c.url, {}, "", false)),
              c.want);
    EXPECT_EQ(SeenSince(server, before), c.seen);
  }
}

TEST(HTTPGateTest, RequestCarriesWhatThePluginWrote) {
  HttpTestServer server([](const SeenRequest&) {
    return Reply{.headers = {{"x-multi", "one"}, {"X-Multi", "two"}, {"content-type", "text/csv"}},
                 .body = "a,b"};
  });
  auto gate = NewHTTPGate({HostRule("127.0.0.1:" + std::to_string(server.port()))}, {}, nullptr);
  const std::string body(2000, 'x');  // long enough for libcurl to want "Expect: 100-continue"
  auto plain =
      gate->Do(base::Context::Background(), "", "POST", server.Origin() + "/in", {}, body, false);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, "a,b");
  EXPECT_EQ(plain->body_base64, "");
  EXPECT_EQ(plain->headers.at("X-Multi"), "one");
  EXPECT_EQ(plain->headers.at("Content-Type"), "text/csv");
  EXPECT_EQ(plain->headers.at("Content-Length"), "3");
  SeenRequest seen = server.Requests().back();
  EXPECT_EQ(seen.body, body);
  EXPECT_EQ(seen.Header("content-length"), "2000");
  EXPECT_EQ(seen.Header("content-type"), "(absent)");
  EXPECT_EQ(seen.Header("expect"), "(absent)");
  EXPECT_EQ(seen.Header("accept"), "(absent)");
  EXPECT_EQ(seen.Header("user-agent"), "vorn-connector");

  const std::map<std::string, std::string> headers = {{"content-type", "application/json"},
                                                      {"x-trace", "abc"},
                                                      {"X-Empty", ""},
                                                      {"accept", "text/csv"},
                                                      {"User-Agent", "plugin/1"}};
  auto with_headers = gate->Do(base::Context::Background(), "", "PUT", server.Origin() + "/in",
                               headers, "{}", true);
  ASSERT_TRUE(with_headers) << with_headers.error().message();
  EXPECT_EQ(with_headers->body, "");
  EXPECT_EQ(with_headers->body_base64, base::Base64Encode("a,b"));
  EXPECT_EQ(with_headers->ToJSON(), json({{"status", 200},
                                          {"headers", with_headers->headers},
                                          {"body", ""},
                                          {"body_base64", "YSxi"}}));
  seen = server.Requests().back();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.Header("content-type"), "application/json");
  EXPECT_EQ(seen.Header("x-trace"), "abc");
  EXPECT_EQ(seen.Header("x-empty"), "");
  EXPECT_EQ(seen.Header("accept"), "text/csv");
  EXPECT_EQ(seen.Header("user-agent"), "plugin/1");

  // User information in the URL never becomes an Authorization header.
  const std::string with_user = "http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/u";
  ASSERT_EQ(Outcome(Get(*gate, with_user)), "200");
  EXPECT_EQ(server.Requests().back().Header("authorization"), "(absent)");
  EXPECT_EQ(server.Requests().back().target, "/u");

  std::size_t before = server.Requests().size();
  EXPECT_EQ(
      Outcome(gate->Do(base::Context::Background(), "", "GE\r\nT", server.Origin(), {}, "", false)),
      "vorn/http: invalid method \"GE\\r\\nT\"");
  // A host rule does not restrict the scheme, but libcurl speaks only HTTP.
  const std::string ftp = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/x";
  EXPECT_EQ(Outcome(Get(*gate, ftp)),
            "vorn/http: Protocol \"ftp\" not supported or disabled in libcurl");
  EXPECT_EQ(server.Requests().size(), before);
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> refused = {
      {{{"Host", "other.example"}}, "vorn/http: the Host header is the connector's to set"},
      {{{"content-length", "5"}}, "vorn/http: the Content-Length header is the connector's to set"},
      {{{"TRANSFER-ENCODING", "chunked"}},
       "vorn/http: the Transfer-Encoding header is the connector's to set"},
      {{{"X-A", "a\r\nX-Injected: b"}}, "vorn/http: invalid value for header X-A"},
      {{{"X-Nul", std::string("a\0b", 3)}}, "vorn/http: invalid value for header X-Nul"},
      {{{"Bad Name", "x"}}, "vorn/http: invalid header name \"Bad Name\""},
      {{{"", "x"}}, "vorn/http: invalid header name \"\""},
  };
  for (const auto& [h, want] : refused) {
    EXPECT_EQ(Outcome(Get(*gate, server.Origin() + "/r", h)), want);
  }
  EXPECT_EQ(server.Requests().size(), before);
}

TEST(HTTPGateTest, ConnectionsAreKeptAndRedirectsNotFollowed) {
  HttpTestServer server([](const SeenRequest& req) {
    if (req.target == "/moved") {
      return Reply{.status = 302, .headers = {{"Location", "/elsewhere"}}, .body = ""};
    }
    return Reply{.body = "ok"};
  });
  auto gate = NewHTTPGate({HostRule("127.0.0.1:" + std::to_string(server.port()))}, {}, nullptr);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Outcome(Get(*gate, server.Origin() + "/x")), "200");
  EXPECT_EQ(server.Connections(), 1);
  auto moved = Get(*gate, server.Origin() + "/moved");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->headers.at("Location"), "/elsewhere");
  EXPECT_EQ(server.Requests().size(), 6u);
  EXPECT_EQ(server.Connections(), 1);
}

// A host rule's host never resolves to where no integration can be; the
// check runs on the resolver's answer and again on every address a
// connection is opened to.
TEST(HTTPGateTest, HostRulesRefuseNeverValidTargets) {
  HttpTestServer server([](const SeenRequest&) { return Reply{.body = "ok"}; });
  const std::string port = std::to_string(server.port());
  testing::ScriptedLookup lookup;
  lookup.Answer("metadata.internal", {{"169.254.169.254"}});
  lookup.Answer("mixed.internal", {{"10.0.0.5", "fe80::1"}});
  lookup.Answer("mapped.internal", {{"::ffff:169.254.169.254"}});
  lookup.Answer("compatible.internal", {{"::169.254.169.254"}});
  lookup.Answer("mdns.internal", {{"224.0.0.251"}});
  lookup.Answer("allnodes.internal", {{"ff02::1"}});
  lookup.Answer("private.internal", {{"10.0.0.5", "127.0.0.1"}});
  // "0" names 0.0.0.0 to libcurl, which connects it to this machine, while
  // this lookup vouches for 127.0.0.1: only the check at connecting sees it.
  lookup.Answer("0", {{"127.0.0.1"}});
  lookup.Answer("localhost", {{"127.0.0.1"}});
  const std::vector<std::string> hosts = {"metadata.internal",
                                          "mixed.internal",
                                          "mapped.internal",
                                          "compatible.internal",
                                          "mdns.internal",
                                          "allnodes.internal",
                                          "broken.internal",
                                          "169.254.169.254",
                                          "[fe80::1]",
                                          "0.0.0.0",
                                          "[::]",
                                          "0",
                                          "localhost"};
  std::vector<Rule> rules;
  for (const std::string& h : hosts) rules.push_back(HostRule(h + ":" + port));
  rules.push_back(HostRule("private.internal:" + port));
  auto gate = NewHTTPGate(rules, {}, nullptr, GateOptions{.lookup = lookup.Func()});
  auto never = [](const std::string& host, const std::string& address) {
    return "vorn/http: " + host + " resolves to " + address +
           ", which is never a valid integration target";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"metadata.internal", never("metadata.internal", "169.254.169.254")},
      {"mixed.internal", never("mixed.internal", "fe80::1")},
      {"mapped.internal", never("mapped.internal", "::ffff:169.254.169.254")},
      {"compatible.internal", never("compatible.internal", "::169.254.169.254")},
      {"mdns.internal", never("mdns.internal", "224.0.0.251")},
      {"allnodes.internal", never("allnodes.internal", "ff02::1")},
      {"broken.internal", "vorn/http: cannot resolve broken.internal: no such host"},
      {"169.254.169.254", never("169.254.169.254", "169.254.169.254")},
      {"[fe80::1]", never("fe80::1", "fe80::1")},
      {"0.0.0.0", never("0.0.0.0", "0.0.0.0")},
      {"[::]", never("::", "::")},
      {"0", never("0", "0.0.0.0")},
      // Loopback and private addresses are the operator's own hosts; this
      // one is not reachable by name, so libcurl's own lookup fails.
      {"private.internal", "vorn/http: Could not resolve host: private.internal"},
      {"localhost", "200"},
  };
  for (const auto& [host, want] : cases) {
    SCOPED_TRACE(host);
    const std::size_t before = server.Requests().size();
    EXPECT_EQ(Outcome(Get(*gate, "http://" + host + ":" + port + "/x")), want);
    EXPECT_EQ(server.Requests().size(), before + (want == "200" ? 1 : 0));
  }
}

TEST(HTTPGateTest, HandlerAnswersThePluginsMethods) {
  HttpTestServer server([](const SeenRequest&) { return Reply{.body = "pong"}; });
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  auto gate = NewHTTPGate({HostRule(host, {"GET"}), WebRule({}, {"pastebin.com"})}, {}, nullptr);
  int forwarded = 0;
  const MethodHandler with_next = gate->Handler(
      [&](const base::Context&, const std::string& method, const json&) -> base::Result<json> {
        ++forwarded;
        return json{{"next", method}};
      });
  const MethodHandler alone = gate->Handler();
  const base::Context ctx = base::Context::Background();
  auto answer = [&](const MethodHandler& h, const std::string& method, const json& params) {
    auto got = h(ctx, method, params);
    return got ? base::DumpJSON(*got) : "error: " + got.error().message();
  };

  EXPECT_EQ(
      answer(alone, "vorn/http", {{"url", server.Origin() + "/p"}}),
      base::DumpJSON(json{{"status", 200},
                          {"headers", {{"Content-Length", "4"}, {"Content-Type", "text/plain"}}},
                          {"body", "pong"}}));
  EXPECT_EQ(answer(alone, "vorn/http", {{"url", server.Origin()}, {"method", "POST"}}),
            "error: vorn/http: POST is not permitted on " + host);
  EXPECT_EQ(answer(alone, "vorn/http", {{"url", 5}}),
            "error: vorn/http: bad request: url must be a string");
  EXPECT_EQ(answer(alone, "vorn/http", {{"url", "x"}, {"headers", {{"A", 1}}}}),
            "error: vorn/http: bad request: header A must be a string");
  EXPECT_EQ(answer(alone, "vorn/http", {{"url", "x"}, {"binary", "yes"}}),
            "error: vorn/http: bad request: binary must be a boolean");
  EXPECT_EQ(answer(alone, "vorn/http", json::array()),
            "error: vorn/http: bad request: params must be an object");
  EXPECT_EQ(answer(alone, "vorn/http", nullptr), "error: vorn/http: \"\" is not a usable URL");

  EXPECT_EQ(answer(alone, "vorn/url_allowed", {{"url", "https://example.org/a"}}),
            Verdict(true, ""));
  EXPECT_EQ(answer(alone, "vorn/url_allowed", {{"url", "https://pastebin.com/raw/1"}}),
            Verdict(false, "pastebin.com is on the blocked list (pastebin.com)"));
  EXPECT_EQ(answer(alone, "vorn/url_allowed", {{"url", "ftp://example.org/"}}),
            Verdict(false, "ftp://example.org/ is not a web address (only http and https)"));
  EXPECT_EQ(answer(alone, "vorn/url_allowed", {{"url", "http://bad host/"}}),
            Verdict(false, "not a URL"));
  EXPECT_EQ(answer(alone, "vorn/url_allowed", {{"url", true}}),
            "error: vorn/url_allowed: bad request: url must be a string");
  EXPECT_EQ(answer(alone, "vorn/log", {{"anything", 1}}), "{}");
  EXPECT_EQ(answer(alone, "vorn/log", nullptr), "{}");
  EXPECT_EQ(answer(alone, "vorn/other", nullptr), "error: unknown method \"vorn/other\"");
  EXPECT_EQ(forwarded, 0);
  EXPECT_EQ(answer(with_next, "vorn/other", nullptr), R"({"next":"vorn/other"})");
  EXPECT_EQ(answer(with_next, "vorn/log", nullptr), "{}");
  EXPECT_EQ(forwarded, 1);

  auto no_web = NewHTTPGate({HostRule(host)}, {}, nullptr);
  EXPECT_EQ(answer(no_web->Handler(), "vorn/url_allowed", {{"url", "https://example.org/"}}),
            Verdict(false, "this plugin has no web access"));
}

TEST(HTTPGateTest, JournalRecordsEachRequestWithItsCallID) {
  HttpTestServer server([](const SeenRequest&) { return Reply{.status = 404, .body = ""}; });
  std::mutex mu;
  std::vector<HTTPLogEntry> journal;
  auto gate = NewHTTPGate({HostRule("127.0.0.1:" + std::to_string(server.port()), {"GET"})},
                          {{"api", Credential{.kind = "bearer", .token = "tok"}}},
                          [&](const HTTPLogEntry& e) {
                            std::lock_guard lock(mu);
                            journal.push_back(e);
                          });
  EXPECT_EQ(CallID(base::Context::Background()), "");
  const base::Context ctx = WithCallID(base::Context::Background(), "call-42");
  EXPECT_EQ(CallID(ctx), "call-42");
  ASSERT_EQ(Outcome(gate->Do(ctx, "api", "", server.Origin() + "/a", {}, "", false)), "404");
  ASSERT_EQ(Outcome(gate->Do(base::Context::Background(), "", "put", server.Origin() + "/b", {}, "",
                             false)),
            "vorn/http: put is not permitted on 127.0.0.1:" + std::to_string(server.port()));
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].call_id, "call-42");
  EXPECT_EQ(journal[0].credential, "api");
  EXPECT_EQ(journal[0].method, "");
  EXPECT_EQ(journal[0].url, server.Origin() + "/a");
  EXPECT_EQ(journal[0].status, 404);
  EXPECT_EQ(journal[0].error, "");
  EXPECT_GT(journal[0].duration, base::Duration::zero());
  EXPECT_EQ(journal[1].call_id, "");
  EXPECT_EQ(journal[1].method, "put");
  EXPECT_EQ(journal[1].status, 0);
  EXPECT_EQ(journal[1].error,
            "vorn/http: put is not permitted on 127.0.0.1:" + std::to_string(server.port()));
}

TEST(HTTPGateTest, ExchangesEndWithTheirTimeLimitAndTheirCaller) {
  HeldServer held;
  const HttpTestServer& server = held.server();
  auto gate = held.Gate({.timeout = std::chrono::milliseconds(300)});
  EXPECT_EQ(Outcome(Get(*gate, server.Origin() + "/hold")), "vorn/http: context deadline exceeded");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto pending = std::async(std::launch::async, [&] {
    return gate->Do(ctx, "", "GET", server.Origin() + "/hold", {}, "", false);
  });
  ASSERT_TRUE(Eventually([&] { return server.Requests().size() == 2; }));
  cancel();
  EXPECT_EQ(Outcome(pending.get()), "vorn/http: context canceled");
  held.Open();
}

TEST(HTTPGateTest, AtMostMaxInFlightRequestsAtOnce) {
  HeldServer held;
  const HttpTestServer& server = held.server();
  auto gate = held.Gate({.max_in_flight = 2});
  std::vector<std::future<base::Result<HTTPResponse>>> requests;
  for (int i = 0; i < 6; ++i) {
    requests.push_back(std::async(std::launch::async, [&] { return Get(*gate, server.Origin()); }));
  }
  ASSERT_TRUE(Eventually([&] { return server.Requests().size() == 2; }));
  held.Open();
  for (auto& r : requests) EXPECT_EQ(Outcome(r.get()), "200");
  EXPECT_EQ(server.Requests().size(), 6u);
  EXPECT_EQ(server.MostAtOnce(), 2);
  EXPECT_LE(server.Connections(), 2);
}

TEST(HTTPGateTest, StopCancelsRequestsInFlightAndWaiting) {
  HeldServer held;
  const HttpTestServer& server = held.server();
  auto gate = held.Gate({.max_in_flight = 1});
  auto in_flight = std::async(std::launch::async, [&] { return Get(*gate, server.Origin()); });
  ASSERT_TRUE(Eventually([&] { return server.Requests().size() == 1; }));
  auto waiting = std::async(std::launch::async, [&] { return Get(*gate, server.Origin()); });
  gate->Stop();
  EXPECT_EQ(Outcome(in_flight.get()), "vorn/http: context canceled");
  EXPECT_EQ(Outcome(waiting.get()), "vorn/http: context canceled");
  EXPECT_EQ(Outcome(Get(*gate, server.Origin())), "vorn/http: context canceled");
  held.Open();
  EXPECT_EQ(server.Requests().size(), 1u);
}

// Distinctive secrets are looked for in every text the gate gives out:
// answers, refusals, failures, journal entries and log lines.
TEST(HTTPGateTest, CredentialsNeverShowInAnswersErrorsOrLogs) {
  const std::vector<std::string> secrets = {"Zq7-user-SECRET", "Wv3-pass-SECRET",
                                            "Kp9-token-SECRET", "Jx2-header-SECRET",
                                            "Ty5-bearer-SECRET"};
  std::mutex mu;
  std::string seen;  // everything given out, one text after another
  auto record = [&](const std::string& text) {
    std::lock_guard lock(mu);
    seen += text + "\n";
  };
  base::SetLogSink([&](std::string_view line) { record(std::string(line)); });
  HttpTestServer server([](const SeenRequest& req) {
    return req.target == "/big" ? Reply{.body = std::string(2048, 'b')} : Reply{.body = "ok"};
  });
  const std::string port = std::to_string(server.port());
  const std::map<std::string, Credential> creds = {
      {"basic", {.kind = "basic", .username = secrets[0], .password = secrets[1]}},
      {"raw", {.kind = "header", .header = "X-Key", .token = secrets[3]}},
      {"bearer", {.kind = "bearer", .token = secrets[4]}},
      {"broken", {.kind = "header", .token = secrets[2] + "\r\nX-Evil: 1"}},
      {"badname", {.kind = "header", .header = "X Key", .token = secrets[2]}},
  };
  auto gate = NewHTTPGate(
      {HostRule("127.0.0.1:" + port, {"GET"}, {"/ok", "/big"}), HostRule("127.0.0.1:1"), WebRule()},
      creds,
      [&](const HTTPLogEntry& e) {
        record(e.call_id + " " + e.credential + " " + e.method + " " + e.url + " " +
               std::to_string(e.status) + " " + e.error);
      },
      GateOptions{.max_body = 1024});
  const MethodHandler handler = gate->Handler();
  struct Ask {
    std::string credential, method, url;
  };
  const std::vector<Ask> asks = {
      {"basic", "GET", server.Origin() + "/ok"},   {"raw", "GET", server.Origin() + "/ok"},
      {"bearer", "GET", server.Origin() + "/ok"},  {"bearer", "POST", server.Origin() + "/ok"},
      {"basic", "GET", server.Origin() + "/no"},   {"raw", "GET", server.Origin() + "/big"},
      {"broken", "GET", server.Origin() + "/ok"},  {"badname", "GET", server.Origin() + "/ok"},
      {"bearer", "GET", "http://127.0.0.1:1/x"},   {"basic", "GET", "https://example.org/"},
      {"missing", "GET", server.Origin() + "/ok"},
  };
  int answered = 0;
  for (const Ask& a : asks) {
    const json params = {{"credential", a.credential}, {"method", a.method}, {"url", a.url}};
    auto got = handler(WithCallID(base::Context::Background(), "c1"), "vorn/http", params);
    answered += got.has_value();
    record(got ? base::DumpJSON(*got) : got.error().message());
  }
  base::SetLogSink(nullptr);
  EXPECT_EQ(answered, 3);
  EXPECT_NE(seen.find("credential \"broken\" cannot be sent in a header"), std::string::npos)
      << seen;
  EXPECT_NE(seen.find("response is larger than the 1024 byte limit"), std::string::npos);
  EXPECT_NE(seen.find("Failed to connect to 127.0.0.1 port 1"), std::string::npos) << seen;
  for (const std::string& secret : secrets) {
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " in:\n" << seen;
    EXPECT_EQ(seen.find(base::Base64Encode(secret)), std::string::npos) << secret;
  }
  EXPECT_EQ(seen.find(base::Base64Encode(secrets[0] + ":" + secrets[1])), std::string::npos);
  const std::vector<SeenRequest> reached = server.Requests();
  ASSERT_EQ(reached.size(), 4u);
  EXPECT_EQ(reached[0].Header("authorization"),
            "Basic " + base::Base64Encode(secrets[0] + ":" + secrets[1]));
  EXPECT_EQ(reached[1].Header("x-key"), secrets[3]);
  EXPECT_EQ(reached[2].Header("authorization"), "Bearer " + secrets[4]);
}

}  // namespace
}  // namespace egress
