/*
 * Tests of reply jobs. parseReplyJob reads a job's spec key by key. runReply validates the spec,
 * finds the instance named by integration through the plugin manager and fetches any document from
 * the middleware double in numbered chunks. It then asks the watcher plugin to write the answer,
 * which that plugin appends to replies.jsonl in its instance directory. A successful run must log
 * nothing; each failure must return an error and log exactly one line naming the job.
 */
#include "pluginhost/replies.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "host_fixture.h"
#include "middleware_double.h"
#include "plugin_files.h"
#include "pluginhost/manager.h"
#include "support/log_capture.h"

namespace pluginhost {
namespace {

using nlohmann::json;
using pluginhost_test::HostFixture;
using pluginhost_test::kFirstId;
using pluginhost_test::kSecondId;
using pluginhost_test::ReadLines;

constexpr char kOffId[] = "01HZX3K4M5N6P7QA";

// One connector_download reply: the bytes Base64-encoded under data, and whether this is the final
// chunk.
json Chunk(const std::string& bytes, bool last) {
  return {{"data", base::Base64Encode(bytes)}, {"last", last}};
}

TEST(ReplyJobTest, ParsesTheSpecKeyByKey) {
  const replyJob r = parseReplyJob({{"id", "J"},
                                    {"spec", {{"integration", "I"}, {"issue_key", "K"}, {"comment", 7},
                                              {"link_url", "u"}, {"has_file", "true"}}}});
  EXPECT_EQ(r.integration, "I");
  EXPECT_EQ(r.issue_key, "K");
  EXPECT_EQ(r.comment, "");  // not a text: absent
  EXPECT_EQ(r.link_url, "u");
  EXPECT_FALSE(r.has_file);  // the text "true" is not the boolean
  EXPECT_TRUE(parseReplyJob({{"spec", {{"has_file", true}}}}).has_file);
  // A spec that is not an object gives a job with empty fields rather than an error.
  const replyJob none = parseReplyJob({{"spec", "not an object"}});
  EXPECT_TRUE(none.integration.empty() && none.issue_key.empty() && !none.has_file);
}

// Reply jobs run through the watcher plugin (which declares vorn/reply) as
// the connector runs them; the middleware double serves the document.
class RepliesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pluginhost_test::CanIsolate())
      GTEST_SKIP() << "plugins run under users of their own: needs root or CAP_SETUID, CAP_SETGID and CAP_CHOWN";
    // Three instances are configured. desk runs the watcher, which can write replies; tools uses
    // HostFixture's default plugin, which the failure test shows cannot; off is configured but
    // disabled.
    host_.Install("watcher", "1.0.0", "");
    config::PluginInstance off = {.id = kOffId, .plugin = "watcher", .version = "1.0.0", .slug = "off",
                                  .enabled = false};
    cfg_.plugins = {{.id = kFirstId, .plugin = "watcher", .version = "1.0.0", .slug = "desk"},
                    HostFixture::Entry(kSecondId, "tools"), off};
    host_.manager().Sync(cfg_);
  }

  base::Status Run(pluginhost_test::MiddlewareDouble& mw, json spec, const PluginManager* manager) {
    // Every run uses token tok-9 and job id J-1, and the download requests and log lines are
    // checked against both.
    return runReply(base::Context::Background(), mw, cfg_, manager, [] { return "tok-9"; },
                    {{"kind", "jira_reply"}, {"id", "J-1"}, {"spec", std::move(spec)}});
  }
  std::vector<json> Replies() { return ReadLines(host_.InstanceDir(kFirstId) + "/replies.jsonl"); }

  HostFixture host_;
  config::Config cfg_;
  testing_support::LogCapture logs_;
};

TEST_F(RepliesTest, WhatThePluginIsAskedToWrite) {
  struct Case {
    std::string name;
    json spec;  // integration and issue_key added
    std::vector<json> downloads;
    json want;  // the params the plugin receives, issue added
    std::size_t chunks_asked = 0;
  };
  // A link title alone is dropped when there is no link URL, an empty document adds no attachment
  // key, and has_file counts only as a boolean. Chunks are joined before encoding, so abc and def
  // become one attachment holding abcdef.
  const std::vector<Case> cases = {
      {"text", {{"comment", "Fixed in #12"}}, {}, {{"text", "Fixed in #12"}}},
      {"link without title or icon", {{"link_url", "https://ci/run/1"}}, {},
       {{"link", {{"url", "https://ci/run/1"}, {"title", ""}, {"icon", ""}}}}},
      {"title without link", {{"comment", "c"}, {"link_title", "Run"}}, {}, {{"text", "c"}}},
      {"everything",
       {{"comment", "c"}, {"link_url", "u"}, {"link_title", "t"}, {"link_icon", "i"}, {"has_file", true},
        {"file_name", "report.pdf"}},
       {Chunk("%PDF-", false), Chunk("1.7 body", false), Chunk("\xff\x00 end", true)},
       {{"text", "c"}, {"link", {{"url", "u"}, {"title", "t"}, {"icon", "i"}}},
        {"attachment", {{"filename", "report.pdf"}, {"base64", base::Base64Encode("%PDF-1.7 body\xff\x00 end")}}}},
       3},
      {"only a document", {{"has_file", true}, {"file_name", "a.txt"}},
       {Chunk("abc", false), Chunk("def", true)},
       {{"attachment", {{"filename", "a.txt"}, {"base64", base::Base64Encode("abcdef")}}}}, 2},
      {"an empty document is no attachment", {{"has_file", true}, {"file_name", "e.txt"}},
       {{{"data", ""}, {"last", true}}}, json::object(), 1},
      {"has_file as text downloads nothing", {{"comment", "c"}, {"has_file", "true"}}, {}, {{"text", "c"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    pluginhost_test::MiddlewareDouble mw;
    mw.SetDownloads(tc.downloads);
    json spec = tc.spec;
    spec["integration"] = kFirstId;
    spec["issue_key"] = "OPS-9";
    auto done = Run(mw, spec, &host_.manager());
    ASSERT_TRUE(done.has_value()) << done.error().message();
    json want = tc.want;
    want["issue"] = "OPS-9";
    // Each case appends one line, so back() is what this run made the plugin write.
    EXPECT_EQ(Replies().back(), want);
    const std::vector<json> asked = mw.Sent("connector_download");
    ASSERT_EQ(asked.size(), tc.chunks_asked);
    // Chunks are requested in order from seq 0, each with the run's token and job id. The count
    // shows fetching stops at the chunk marked last.
    for (std::size_t seq = 0; seq < asked.size(); ++seq) {
      EXPECT_EQ(asked[seq], (json{{"op", "connector_download"}, {"token", "tok-9"}, {"job_id", "J-1"},
                                  {"seq", seq}}));
    }
  }
  EXPECT_EQ(logs_.Lines().size(), 0u);
}

TEST_F(RepliesTest, EachFailureWithItsLogLine) {
  struct Case {
    std::string name;
    json spec;
    std::vector<json> downloads;
    std::string error;
    std::string log;  // what follows "reply job J-1"
    bool no_manager = false;
  };
  // The base spec: a valid ticket on the desk instance. with merges extra keys into a copy of it.
  const json desk = {{"integration", kFirstId}, {"issue_key", "OPS-9"}};
  auto with = [&](json extra) {
    json spec = desk;
    spec.update(extra);
    return spec;
  };
  // 16 << 20 is 16777216 bytes. Two such chunks reach 33554432 bytes, so the final "!" chunk takes
  // the document past the limit the error names.
  const std::string big(16 << 20, 'b');
  // Spec problems log refused, an unknown integration logs only a colon, and problems while
  // running log failed. A fetch error names the file and wraps the download error, for example no
  // chunk 0 when no chunks are scripted.
  const std::vector<Case> cases = {
      {"no ticket", {{"integration", kFirstId}, {"comment", "c"}}, {}, "no issue to answer in", " refused: "},
      {"nothing to say", desk, {}, "nothing to say: no comment, no link, no document", " refused: "},
      {"has_file as text says nothing", with({{"has_file", "true"}}), {},
       "nothing to say: no comment, no link, no document", " refused: "},
      {"an integration this connector does not have",
       {{"integration", "01HZX3K4M5N6P7QZ"}, {"issue_key", "K"}, {"comment", "c"}}, {},
       "this connector does not serve the integration \"01HZX3K4M5N6P7QZ\"", ": "},
      {"a disabled instance never runs", {{"integration", kOffId}, {"issue_key", "K"}, {"comment", "c"}}, {},
       "connection off is not running", " failed: "},
      {"a plugin that cannot answer", {{"integration", kSecondId}, {"issue_key", "K"}, {"comment", "c"}}, {},
       "plugin hosted cannot write answers back", " failed: "},
      {"no plugin manager", with({{"comment", "c"}}), {}, "plugins are not running on this connector",
       " failed: ", true},
      {"the document cannot be fetched", with({{"has_file", true}, {"file_name", "r.pdf"}}), {},
       "fetch r.pdf: data.cmd.connector_download: no chunk 0", " failed: "},
      {"an empty chunk that is not the last", with({{"has_file", true}, {"file_name", "r.pdf"}}),
       {Chunk("abc", false), {{"data", ""}, {"last", false}}, Chunk("d", true)},
       "fetch r.pdf: chunk 1 is empty and not the last", " failed: "},
      {"a chunk that is not Base64", with({{"has_file", true}, {"file_name", "r.pdf"}}),
       {{{"data", "@@"}, {"last", true}}}, "fetch r.pdf: decode chunk 0: ", " failed: "},
      {"a document too large to hold", with({{"has_file", true}, {"file_name", "r.pdf"}}),
       {Chunk(big, false), Chunk(big, false), Chunk("!", true)},
       "fetch r.pdf: document larger than 33554432 bytes", " failed: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    pluginhost_test::MiddlewareDouble mw;
    mw.SetDownloads(tc.downloads);
    const std::size_t before = logs_.Lines().size();
    // no_manager passes a null manager, which must end in an error rather than a call through it.
    auto done = Run(mw, tc.spec, tc.no_manager ? nullptr : &host_.manager());
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().message().starts_with(tc.error)) << done.error().message();
    const std::vector<std::string> lines = logs_.Lines();
    ASSERT_EQ(lines.size(), before + 1);
    // The first 20 characters of the log line are skipped. The rest must be the job, its log kind
    // and the returned message, so the log and the returned error agree.
    EXPECT_EQ(lines.back().substr(20), "reply job J-1" + tc.log + done.error().message() + "\n");
  }
  // None of the failed runs may have led the plugin to write a reply.
  EXPECT_TRUE(Replies().empty());

  // The plugin's own refusal comes back unchanged.
  pluginhost_test::WriteFileFor(host_.InstanceDir(kFirstId) + "/reply_fails", "the tracker said no");
  pluginhost_test::MiddlewareDouble mw;
  auto refused = Run(mw, with({{"comment", "c"}}), &host_.manager());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "the tracker said no");
  EXPECT_EQ(logs_.Lines().back().substr(20), "reply job J-1 failed: the tracker said no\n");
}

}  // namespace
}  // namespace pluginhost
