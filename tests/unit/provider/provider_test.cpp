/*
 * Tests the provider layer for several git hosting kinds: parsing repository paths, building a
 * provider with New from a kind, base URL and path, the push remote and git settings it gives for
 * a token, and how host answers become errors. The network tests start a Python process as the
 * host. They wait for it to write its port to a file in a temporary directory, then point the
 * provider at that address. GitHost plays each kind's REST API and records every request for
 * inspection through /_requests, while FixedAnswer gives one fixed status and body to every
 * request.
 */
#include "provider/provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/url.h"
#include "provider/repo_path.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace provider {
namespace {

using namespace std::chrono_literals;

TEST(RepoPathTest, ParsesOwnerAndNestedPaths) {
  struct Case {
    std::string path, owner, repo;  // empty owner: refused
    bool nested;
  };
  // Expected: plain paths need exactly owner and repo, with surrounding slashes and a ".git"
  // suffix dropped, and a repo left empty by that removal is refused. Nested paths take the last
  // segment as the repo and all before it as the namespace, which needs at least one segment.
  const std::vector<Case> cases = {
      {"/acme/tool.git/", "acme", "tool", false},
      {"acme/.git", "", "", false},
      {"acme", "", "", false},
      {"acme/", "", "", false},
      {"a/b/c", "", "", false},
      {"group/sub/tool", "group/sub", "tool", true},
      {"/group/tool.git", "group", "tool", true},
      {"tool", "", "", true},
      {"group/", "", "", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto parsed = tc.nested ? parseNestedRepoPath(tc.path) : parseRepoPath(tc.path);
    if (tc.owner.empty()) {
      ASSERT_FALSE(parsed.has_value());
      // Both parsers give the same message, differing only in the shape it names.
      EXPECT_EQ(parsed.error().message(),
                "provider: repo path \"" + tc.path + "\" must be " +
                    (tc.nested ? "\"namespace/repo\"" : "\"owner/repo\""));
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->first, tc.owner);
    EXPECT_EQ(parsed->second, tc.repo);
  }
}

TEST(ProviderTest, RemotesAndGitSettings) {
  struct Case {
    std::string kind, base, path, remote, setting;
  };
  // The token goes into the URL's user info under a user name that depends on the kind. A trailing
  // slash on the base is dropped, and a path in the base is kept before the repo path.
  // bitbucket-server instead keeps the token out of the URL and passes it as an Authorization
  // header through a git config setting.
  const std::vector<Case> cases = {
      {"github", "", "acme/api", "https://x-access-token:T@github.com/acme/api.git", ""},
      {"ghe", "https://ghe.example:8443/", "acme/api",
       "https://x-access-token:T@ghe.example:8443/acme/api.git", ""},
      {"gitlab", "", "group/sub/tool", "https://oauth2:T@gitlab.com/group/sub/tool.git", ""},
      {"gitlab", "http://h.example/gitlab/", "g/tool",
       "http://oauth2:T@h.example/gitlab/g/tool.git", ""},
      {"gitea", "https://git.example", "acme/api", "https://oauth2:T@git.example/acme/api.git", ""},
      {"bitbucket", "", "acme/api", "https://x-token-auth:T@bitbucket.org/acme/api.git", ""},
      {"bitbucket-server", "https://bb.example:7990", "ACME/api",
       "https://bb.example:7990/scm/ACME/api.git", "http.extraHeader=Authorization: Bearer T"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.kind + " " + tc.base);
    auto p = New(tc.kind, tc.base, tc.path);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ((*p)->PushRemoteURL("T"), tc.remote);
    const auto settings = (*p)->GitConfig("T");
    EXPECT_EQ(settings, tc.setting.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{tc.setting});
  }
  // ghe, gitea and bitbucket-server need a base URL, unlike the kinds built with an empty base
  // above; an unknown kind is refused by name.
  for (const auto& [kind, want] : std::vector<std::pair<std::string, std::string>>{
           {"ghe", "provider: ghe requires a base URL"},
           {"gitea", "provider: gitea requires a base URL"},
           {"bitbucket-server", "provider: bitbucket-server requires a base URL"},
           {"svn", "provider: unknown kind \"svn\""}}) {
    auto p = New(kind, "", "acme/api");
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), want);
  }
}

// A token may hold any character; in a remote it is percent-encoded, so the
// URL still parses to the same host and path and gives the token back whole.
TEST(ProviderTest, RemotesCarryAnyTokenIntact) {
  const std::vector<std::string> tokens = {
      "ab/cd", "a?b", "a#b", "a@b", "[a]", "a b", "50%", "%41", "a:b", "ab/cd?e#f@g[h]i j%k:l\\m"};
  for (const std::string kind : {"github", "ghe", "gitlab", "gitea", "bitbucket"}) {
    auto p = New(kind, "https://git.example:8443/sub", kind == "gitlab" ? "g/s/tool" : "acme/api");
    ASSERT_TRUE(p.has_value()) << p.error().message();
    // The remote for a harmless token fixes the host and path that every other remote must keep.
    const std::string plain = (*p)->PushRemoteURL("T");
    for (const std::string& token : tokens) {
      SCOPED_TRACE(kind + " " + token);
      const std::string remote = (*p)->PushRemoteURL(token);
      auto url = base::Url::Parse(remote);
      ASSERT_TRUE(url.has_value()) << remote;
      const std::string user_info = url->UserInfo();
      // The text after the first colon is compared with the raw token, so these user names hold no
      // colon and UserInfo is expected to return the token decoded, even one that itself holds
      // ':'.
      EXPECT_EQ(user_info.substr(user_info.find(':') + 1), token);
      auto same = base::Url::Parse(plain).value();
      EXPECT_EQ(url->Host(), same.Host());
      EXPECT_EQ(url->Path(), same.Path());
      // A token's '?' left unencoded would start a query, and '@' or '/' would shift where the
      // host and path are read; the checks above and here catch each.
      EXPECT_FALSE(url->Query().has_value());
    }
  }
}

TEST(ProviderTest, MessageOfABody) {
  struct Case {
    std::string body, want;
  };
  // Preference as the cases show: a non-empty "message", then a string "error", then the first
  // "errorMessages" entry, then the first "errors" entry's message. JSON with none of these, such
  // as an object under "error", comes back whole, and text that is not JSON comes back with
  // surrounding whitespace trimmed.
  const std::vector<Case> cases = {
      {"", ""},
      {R"({"message":"Bad credentials"})", "Bad credentials"},
      {R"({"error":"nope","message":""})", "nope"},
      {R"({"errorMessages":["first","second"]})", "first"},
      {R"({"errors":[{"message":"No commits between"},{"message":"x"}]})", "No commits between"},
      {R"({"error":{"code":1}})", R"({"error":{"code":1}})"},
      {"  <html>bad gateway</html>\n", "<html>bad gateway</html>"},
      {R"({"other":1})", R"({"other":1})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    EXPECT_EQ(httpx::Message(tc.body), tc.want);
  }
}

// The git hosts' REST APIs, played by tests/fixtures/githost/githost.py.
class GitHost {
 public:
  // `echo`: the host repeats the token it received in its error messages.
  explicit GitHost(const std::string& prefix = "", bool echo = false) {
    const std::string port_file = dir_.File("port");
    // The host accepts only "good-token"; the tests send "revoked-token" to draw a refusal.
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(GITHOST_SCRIPT),
                                     "--token",          "good-token",
                                     "--port-file",      port_file,
                                     "--prefix",         prefix};
    if (echo) argv.push_back("--echo-credentials");
    host_ = std::make_unique<testing_support::Child>(argv);
    // Polls for up to 200 × 25 ms, five seconds, for the port file. If it never appears, "0" is
    // used and later requests fail instead of this constructor.
    for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i) {
      std::this_thread::sleep_for(25ms);
    }
    base_ = "http://127.0.0.1:" + base::ReadFile(port_file).value_or("0") + prefix;
  }
  const std::string& base() const { return base_; }
  std::string root() const { return base_.substr(0, base_.find('/', 7)); }

  nlohmann::json Requests() const {
    // The request log is read at the root, outside any prefix the API is served under.
    auto r = httpx::DoJSON(base::Context::Background(), {}, "GET", root() + "/_requests",
                           std::nullopt, {});
    return base::ParseJSON(r.value().body).value();
  }

 private:
  // Declared before host_, so the directory is destroyed only after the child process object.
  testing_support::TempDir dir_;
  std::unique_ptr<testing_support::Child> host_;
  std::string base_;
};

struct HostCase {
  std::string kind, path, prefix;
  // Measured from the root, so it includes the prefix, as gitlab's "/gitlab/..." does.
  std::string create_path;  // below the host's root
  std::string list_path, list_query;
  std::map<std::string, std::string> auth;  // headers every call carries
  nlohmann::json create_body;
  // Compared in order with what ListRepos returns: repo, default branch and private flag.
  std::vector<RepoRef> repos;
};

std::vector<HostCase> HostCases() {
  const std::map<std::string, std::string> bearer = {{"Authorization", "Bearer good-token"}};
  // Fields are filled positionally in HostCase order; gitlab's create path percent-encodes the
  // nested project path's slashes into one segment.
  return {
      {"ghe",
       "acme/api",
       "",
       "/api/v3/repos/acme/api/pulls",
       "/api/v3/user/repos",
       "per_page=100&affiliation=owner,collaborator,organization_member",
       {{"Authorization", "Bearer good-token"}, {"Accept", "application/vnd.github+json"}},
       {{"title", "T"}, {"head", "feature"}, {"base", "main"}, {"body", "B"}},
       {{"acme/api", "main", true}, {"acme/site", "gh-pages", false}}},
      {"gitlab",
       "group/sub/tool",
       "/gitlab",
       "/gitlab/api/v4/projects/group%2Fsub%2Ftool/merge_requests",
       "/gitlab/api/v4/projects",
       "membership=true&simple=true&per_page=100",
       {{"Private-Token", "good-token"}},
       {{"source_branch", "feature"},
        {"target_branch", "main"},
        {"title", "T"},
        {"description", "B"}},
       {{"group/sub/tool", "main", true}, {"group/open", "dev", false}}},
      {"gitea",
       "acme/api",
       "",
       "/api/v1/repos/acme/api/pulls",
       "/api/v1/repos/search",
       "limit=100",
       {{"Authorization", "token good-token"}},
       {{"head", "feature"}, {"base", "main"}, {"title", "T"}, {"body", "B"}},
       {{"acme/api", "main", false}}},
      {"bitbucket",
       "acme/api",
       "",
       "/2.0/repositories/acme/api/pullrequests",
       "/2.0/repositories",
       "role=member&pagelen=100",
       bearer,
       {{"title", "T"},
        {"description", "B"},
        {"source", {{"branch", {{"name", "feature"}}}}},
        {"destination", {{"branch", {{"name", "main"}}}}}},
       {{"acme/api", "trunk", true}}},
      {"bitbucket-server",
       "ACME/api",
       "",
       "/rest/api/1.0/projects/ACME/repos/api/pull-requests",
       "/rest/api/1.0/repos",
       "limit=100",
       bearer,
       {{"title", "T"},
        {"description", "B"},
        {"fromRef", {{"id", "refs/heads/feature"}}},
        {"toRef", {{"id", "refs/heads/main"}}}},
       {{"ACME/api", "", true}}},
  };
}

TEST(ProviderTest, EachKindAgainstItsHost) {
  const auto ctx = base::Context::Background();
  for (const HostCase& tc : HostCases()) {
    SCOPED_TRACE(tc.kind);
    GitHost host(tc.prefix);
    auto p = New(tc.kind, host.base(), tc.path).value();
    const PRSpec spec{.head = "feature", .base = "main", .title = "T", .body = "B"};

    // The host numbers pull requests from 1 and reports a second create for the same head as
    // already existing, with no URL; the "no-commits" head draws a 422.
    auto first = p->CreatePR(ctx, "good-token", spec);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_FALSE(first->already_exists);
    EXPECT_EQ(first->url, host.root() + tc.create_path + "/1");
    EXPECT_EQ(first->number, 1);
    auto again = p->CreatePR(ctx, "good-token", spec);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_TRUE(again->already_exists);
    EXPECT_EQ(again->url, "");
    auto empty = p->CreatePR(ctx, "good-token", {.head = "no-commits", .base = "main"});
    ASSERT_FALSE(empty.has_value());
    // Only gitlab calls it an MR in the message.
    EXPECT_EQ(empty.error().message(), std::string("provider: create ") +
                                           (tc.kind == "gitlab" ? "MR" : "PR") +
                                           " failed (422): Validation Failed");

    auto repos = p->ListRepos(ctx, "good-token");
    ASSERT_TRUE(repos.has_value()) << repos.error().message();
    ASSERT_EQ(repos->size(), tc.repos.size());
    for (std::size_t i = 0; i < repos->size(); ++i) {
      EXPECT_EQ((*repos)[i].repo, tc.repos[i].repo);
      EXPECT_EQ((*repos)[i].default_branch, tc.repos[i].default_branch);
      EXPECT_EQ((*repos)[i].is_private, tc.repos[i].is_private);
    }
    auto refused = p->ListRepos(ctx, "revoked-token");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(kNoAccess));
    EXPECT_EQ(refused.error().message(), "provider: no access to repository: no access");

    // What the host received: exact method, path, query, headers and body.
    const nlohmann::json sent = host.Requests();
    // The log keeps the calls in the order made above: three creates at 0 to 2, the good list at
    // 3, then the refused list.
    ASSERT_GE(sent.size(), 4u);
    const nlohmann::json& create = sent[0];
    EXPECT_EQ(create["method"], "POST");
    EXPECT_EQ(create["path"], tc.create_path);
    EXPECT_EQ(create["query"], "");
    EXPECT_EQ(base::ParseJSON(create["body"].get<std::string>()).value(), tc.create_body);
    EXPECT_EQ(create["headers"]["User-Agent"], "vorn-connector");
    EXPECT_EQ(create["headers"]["Content-Type"], "application/json");
    const nlohmann::json& list = sent[3];
    EXPECT_EQ(list["method"], "GET");
    EXPECT_EQ(list["path"], tc.list_path);
    EXPECT_EQ(list["query"], tc.list_query);
    EXPECT_EQ(list["body"], "");
    // The GET sends no body and so no Content-Type.
    EXPECT_FALSE(list["headers"].contains("Content-Type"));
    for (const auto& [name, value] : tc.auth) {
      EXPECT_EQ(create["headers"][name], value) << name;
      EXPECT_EQ(list["headers"][name], value) << name;
    }
  }
}

// Request bodies are written by the one JSON writer: invalid UTF-8 in a
// title is replaced, not a failure, and markup characters are escaped.
TEST(ProviderTest, RequestBodiesAreWrittenAsTheFormatsWant) {
  GitHost host;
  auto p = New("gitea", host.base(), "acme/api").value();
  auto made = p->CreatePR(base::Context::Background(), "good-token",
                          {.head = "feature", .base = "main", .title = "a<b>&c \xff", .body = "B"});
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const std::string body = host.Requests()[0]["body"];
  EXPECT_NE(body.find(R"("title":"a\u003cb\u003e\u0026c )" "\xef\xbf\xbd\""), std::string::npos) << body;
}

TEST(ProviderTest, HostMessagesNeverCarryTheToken) {
  const auto ctx = base::Context::Background();
  // The token header as the host repeats it, the token left out.
  const std::map<std::string, std::string> header_of = {
      {"ghe", "Authorization: Bearer "},
      {"gitlab", "PRIVATE-TOKEN: "},
      {"gitea", "Authorization: token "},
      {"bitbucket", "Authorization: Bearer "},
      {"bitbucket-server", "Authorization: Bearer "}};
  for (const HostCase& tc : HostCases()) {
    SCOPED_TRACE(tc.kind);
    // In echo mode the host repeats the credential header it received in its error text; the
    // message must keep the header name but show "xxxxx" for the token.
    GitHost host(tc.prefix, /*echo=*/true);
    auto p = New(tc.kind, host.base(), tc.path).value();
    auto refused = p->CreatePR(ctx, "good-token", {.head = "no-commits", .base = "main"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              std::string("provider: create ") + (tc.kind == "gitlab" ? "MR" : "PR") +
                  " failed (422): Validation Failed (for " + header_of.at(tc.kind) + "xxxxx)");
  }
}

TEST(ProviderTest, StatusesAreJudged) {
  struct Case {
    long status;
    std::string body, want;
  };
  // 200 passes. 401 and 403 give the no-access message and 404 the not-found one, both ignoring
  // the body. 500 names the status and the message drawn from the body, as MessageOfABody checks.
  const std::vector<Case> cases = {
      {200, "", ""},
      {401, "", "provider: no access to repository: no access"},
      {403, "", "provider: no access to repository: no access"},
      {404, "", "provider: repository not found: not found"},
      {500, R"({"message":"boom"})", "unexpected status 500: boom"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.status);
    auto judged = AccessErrForStatus(tc.status, tc.body);
    if (tc.want.empty()) {
      EXPECT_TRUE(judged.has_value());
      continue;
    }
    ASSERT_FALSE(judged.has_value());
    EXPECT_EQ(judged.error().message(), tc.want);
  }
  // The 404 error carries the kNotFound kind, not only its text.
  EXPECT_TRUE(AccessErrForStatus(404, "").error().Is(kNotFound));
}

// Answers every request with one fixed status and body.
class FixedAnswer {
 public:
  FixedAnswer(int status, const std::string& body) {
    // The server reads the request body by its Content-Length before answering with the status and
    // body from the environment. It binds port 0 so the system picks a free port. The port is
    // written to a .tmp file and renamed, so the file the waiting loop checks for appears only
    // with the whole number in it.
    static const char* const kServer = R"(
import http.server, os, sys
class H(http.server.BaseHTTPRequestHandler):
    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(n)
        body = os.environ["ANSWER_BODY"].encode()
        self.send_response(int(os.environ["ANSWER_STATUS"]))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = answer
    def log_message(self, *args):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
open(sys.argv[1] + ".tmp", "w").write(str(s.server_port))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
s.serve_forever()
)";
    const std::string port_file = dir_.File("port");
    // Status and body reach the server through its environment.
    server_ = std::make_unique<testing_support::Child>(
        std::vector<std::string>{"/usr/bin/python3", "-c", kServer, port_file},
        std::map<std::string, std::string>{{"ANSWER_STATUS", std::to_string(status)},
                                           {"ANSWER_BODY", body}});
    for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i) {
      std::this_thread::sleep_for(25ms);
    }
    // No prefix here, unlike GitHost, so base and root are the same.
    base_ = "http://127.0.0.1:" + base::ReadFile(port_file).value_or("0");
  }
  const std::string& base() const { return base_; }

 private:
  testing_support::TempDir dir_;
  std::unique_ptr<testing_support::Child> server_;
  std::string base_;
};

// A success whose body is JSON of another shape than the host documents is
// a failure, not an empty result.
TEST(ProviderTest, SuccessOfTheWrongShapeFails) {
  const auto ctx = base::Context::Background();
  // Create calls are answered 201 and list calls 200, so each failure comes from decoding, not
  // from the status. The message names the field, or "the answer" for the top level, with the JSON
  // type found and the type wanted.
  const struct {
    std::string kind, path;
    bool create;  // CreatePR, else ListRepos
    std::string body, want;
  } cases[] = {
      {"ghe", "acme/api", true, "[]", "decode response: the answer is a list, not an object"},
      {"ghe", "acme/api", true, R"({"html_url":5,"number":1})",
       "decode response: html_url is a number, not a text"},
      {"ghe", "acme/api", true, R"({"html_url":"u","number":"1"})",
       "decode response: number is a text, not a whole number"},
      {"gitlab", "g/tool", true, R"({"web_url":["u"]})", "decode response: web_url is a list, not a text"},
      {"gitea", "acme/api", true, "\"done\"", "decode response: the answer is a text, not an object"},
      {"bitbucket", "acme/api", true, R"({"links":{"html":[]}})",
       "decode response: html is a list, not an object"},
      {"bitbucket-server", "ACME/api", true, R"({"links":{"self":{"href":"u"}}})",
       "decode response: self is an object, not a list"},
      {"ghe", "acme/api", false, R"({"repos":[]})", "decode response: the answer is an object, not a list"},
      {"gitlab", "g/tool", false, R"([{"path_with_namespace":1}])",
       "decode response: path_with_namespace is a number, not a text"},
      {"gitea", "acme/api", false, R"({"data":{}})", "decode response: data is an object, not a list"},
      {"bitbucket", "acme/api", false, R"({"values":[{"is_private":"yes"}]})",
       "decode response: is_private is a text, not true or false"},
      {"bitbucket-server", "ACME/api", false, "[]", "decode response: the answer is a list, not an object"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kind + " " + tc.body);
    FixedAnswer host(tc.create ? 201 : 200, tc.body);
    auto p = New(tc.kind, host.base(), tc.path).value();
    std::optional<base::Error> got;
    if (tc.create) {
      if (auto made = p->CreatePR(ctx, "t", {.head = "f", .base = "m"}); !made) got = made.error();
    } else if (auto listed = p->ListRepos(ctx, "t"); !listed) {
      got = listed.error();
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->message(), tc.want);
  }
  // Absent and null fields still read as empty.
  FixedAnswer sparse(201, R"({"html_url":null})");
  auto made = New("ghe", sparse.base(), "acme/api").value()->CreatePR(ctx, "t", {});
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(made->url, "");
}

TEST(ProviderTest, TransportFailuresNameTheRequest) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Nothing is expected to answer at this address, so the request fails in transport. The error is
  // prefixed with the method and the full URL, query included.
  auto p = New("gitea", "http://127.0.0.1:1", "acme/api").value();
  auto refused = p->ListRepos(ctx, "t");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with(
      "request GET http://127.0.0.1:1/api/v1/repos/search?limit=100: "))
      << refused.error().message();
  // Once cancelled, the same call fails with the kCanceled kind, told apart from the transport
  // failure before it.
  cancel();
  auto cancelled = p->ListRepos(ctx, "t");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(base::kCanceled)) << cancelled.error().message();
}

}  // namespace
}  // namespace provider
