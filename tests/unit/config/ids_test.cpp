/*
 * These tests cover the identity helpers on instances. NewInstanceID makes 16-symbol ids from
 * kCrockfordAlphabet. SlugFor derives a lowercase ASCII slug capped at 24 characters, and
 * UniqueSlugFor adds a suffix when the slug is taken. Config::CompleteInstances uses them to fill
 * missing ids and slugs, and InstanceProblems reports ids and slugs shared between instances,
 * keyed by the offending id.
 */
#include "config/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config/config.h"

namespace config {
namespace {

TEST(NewInstanceIDTest, SixteenCrockfordSymbols) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = NewInstanceID();
    // All 200 ids must be valid and distinct.
    EXPECT_TRUE(IsInstanceID(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u) << "ids repeat";
}

TEST(NewInstanceIDTest, UsesTheWholeAlphabet) {
  // 32 symbols from 5 bits each: over many ids every symbol shows up.
  std::set<char> symbols;
  for (int i = 0; i < 100; ++i) {
    for (char c : NewInstanceID()) symbols.insert(c);
  }
  // Across 1600 symbols every one of the alphabet's symbols must appear at least once.
  EXPECT_EQ(symbols.size(), kCrockfordAlphabet.size());
}

TEST(SlugForTest, Examples) {
  struct Case {
    std::string name, want;
  };
  // Letters are lower-cased, and runs of spaces or punctuation become one "_", trimmed at both
  // ends. Tabs, invalid bytes and non-ASCII letters are dropped, unless lower-casing yields ASCII
  // (Kelvin sign → k). A leading digit gets an "i" prefix, and an empty result becomes "i". The
  // result is cut to 24 characters, including the prefix, and a trailing "_" left by the cut is
  // removed.
  const std::vector<Case> cases = {
      {"Jira Cloud", "jira_cloud"},
      {"2fa-bot", "i2fa_bot"},
      {"Моя интеграция", "i"},
      {"", "i"},
      {"___", "i"},
      {"  My   Jira  ", "my_jira"},
      {"a.b-c_d e", "a_b_c_d_e"},
      {"Ünïcödé Tëst", "ncd_tst"},
      {"tab\there", "tabhere"},
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin"},                       // KELVIN SIGN lower-cases to ASCII k
      {"\xC4\xB0stanbul", "istanbul"},  // capital I with dot above
      {"bad\xFF\xC0utf8", "badutf8"},
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwx"},
      {"abcdefghijklmnopqrstuvw xyz", "abcdefghijklmnopqrstuvw"},  // cut ends on "_"
      {"123456789012345678901234", "i12345678901234567890123"},
      {"GitHub -- Enterprise", "github_enterprise"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string slug = SlugFor(tc.name);
    EXPECT_EQ(slug, tc.want);
    EXPECT_TRUE(IsSlug(slug));
  }
}

// Suffixes from _2 upward are tried, taking the first free one, so a gap at _4 is reused. A taken
// "jira_2" alone does not matter while "jira" is free. Once _2 to _99 are all taken, "jira_" is
// followed by 4 characters from the lowercase set checked below, and the result must be a valid
// slug not already in taken.
TEST(UniqueSlugForTest, Suffixes) {
  EXPECT_EQ(UniqueSlugFor("Jira", {}), "jira");
  EXPECT_EQ(UniqueSlugFor("Jira", {"jira_2"}), "jira");
  EXPECT_EQ(UniqueSlugFor("Jira", {"jira"}), "jira_2");
  EXPECT_EQ(UniqueSlugFor("Jira", {"jira", "jira_2", "jira_3", "jira_5"}), "jira_4");

  std::set<std::string> taken = {"jira"};
  for (int n = 2; n <= 98; ++n) taken.insert("jira_" + std::to_string(n));
  EXPECT_EQ(UniqueSlugFor("Jira", taken), "jira_99");

  taken.insert("jira_99");
  const std::string last = UniqueSlugFor("Jira", taken);
  ASSERT_EQ(last.size(), std::string("jira_").size() + 4) << last;
  EXPECT_EQ(last.substr(0, 5), "jira_");
  EXPECT_EQ(last.substr(5).find_first_not_of("0123456789abcdefghjkmnpqrstvwxyz"), std::string::npos)
      << last;
  EXPECT_TRUE(IsSlug(last)) << last;
  EXPECT_FALSE(taken.contains(last));
}

TEST(UniqueSlugForTest, SuffixIsAppendedWithoutShortening) {
  const std::string name(30, 'a');
  // The suffix goes onto the full 24-character slug, giving 26 characters, so the cap limits the
  // base only.
  EXPECT_EQ(UniqueSlugFor(name, {std::string(24, 'a')}), std::string(24, 'a') + "_2");
}

// Only empty ids and slugs are filled. A slug comes from the alias, else from the plugin name,
// else it is "i".
TEST(CompleteInstancesTest, FillsOnlyWhatIsMissing) {
  Config cfg;
  cfg.plugins.resize(4);
  cfg.plugins[0].alias = "My Jira";
  cfg.plugins[0].plugin = "jira";
  cfg.plugins[1].plugin = "Confluence Server";
  cfg.plugins[2].id = "01ARZ3NDEKTSV4RR";
  cfg.plugins[2].slug = "kept";
  cfg.plugins[2].alias = "Other";
  cfg.CompleteInstances();
  EXPECT_TRUE(IsInstanceID(cfg.plugins[0].id));
  EXPECT_EQ(cfg.plugins[0].slug, "my_jira");
  EXPECT_EQ(cfg.plugins[1].slug, "confluence_server");
  EXPECT_NE(cfg.plugins[0].id, cfg.plugins[1].id);
  EXPECT_EQ(cfg.plugins[2].id, "01ARZ3NDEKTSV4RR");
  EXPECT_EQ(cfg.plugins[2].slug, "kept");
  EXPECT_EQ(cfg.plugins[3].slug, "i") << "no alias and no plugin";
}

PluginInstance Instance(std::string id, std::string slug, std::string alias) {
  PluginInstance in;
  in.id = std::move(id);
  in.slug = std::move(slug);
  in.alias = std::move(alias);
  return in;
}

TEST(InstanceProblemsTest, DuplicatesAcrossInstances) {
  const std::string a = "AAAAAAAAAAAAAAAA", b = "BBBBBBBBBBBBBBBB", c = "CCCCCCCCCCCCCCCC",
                    d = "DDDDDDDDDDDDDDDD";
  Config cfg;
  EXPECT_TRUE(cfg.InstanceProblems().empty());

  cfg.plugins = {Instance(a, "jira", "Main Jira"), Instance(b, "wiki", ""),
                 Instance(c, "jira", "Second")};
  // Only the later holder of a slug is reported, under its own id, and the message quotes the
  // alias of the first holder.
  EXPECT_EQ(cfg.InstanceProblems(),
            (std::map<std::string, std::string>{
                {c,
                 "slug \"jira\" is already used by \"Main Jira\" — two connections cannot "
                 "offer tools under the same name; rename one of them"}}));

  // The first holder of a slug has no alias: the message quotes the empty text.
  cfg.plugins = {Instance(b, "wiki", ""), Instance(c, "wiki", "Mine")};
  EXPECT_EQ(cfg.InstanceProblems().at(c),
            "slug \"wiki\" is already used by \"\" — two connections cannot offer tools under "
            "the same name; rename one of them");

  // A repeated id: keyed by id, so it marks every instance carrying it; the
  // position is one-based. A rejected instance records nothing, so d's slug
  // is free even though the rejected one used it.
  cfg.plugins = {Instance(a, "one", ""), Instance(b, "two", ""), Instance(a, "three", ""),
                 Instance(d, "three", "")};
  // The map holds a single key a, even though two instances carry it.
  EXPECT_EQ(cfg.InstanceProblems(),
            (std::map<std::string, std::string>{
                {a, "id " + a + " is already used by the connection at position 1"}}));

  // The id check wins over the slug check.
  cfg.plugins = {Instance(a, "one", ""), Instance(b, "two", ""), Instance(b, "one", "")};
  EXPECT_EQ(cfg.InstanceProblems().at(b),
            "id " + b + " is already used by the connection at position 2");
}

}  // namespace
}  // namespace config
