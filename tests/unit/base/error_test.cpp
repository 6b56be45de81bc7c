#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

constexpr Sentinel kConflict{"config changed"};
constexpr Sentinel kOther{"config changed"};  // same text, different identity

Result<int> Parse(bool ok) {
  if (!ok) return Fail(kConflict);
  return 7;
}

Result<int> Twice(bool ok) {
  int v = TRY(Parse(ok));
  return v * 2;
}

Result<int> Described(bool ok) {
  int v = TRY_WRAP(Twice(ok), "load");
  return v + 1;
}

Status Nothing(bool ok) {
  TRY(Parse(ok));
  return {};
}

TEST(ErrorTest, WrapsKeepMessagesAndIdentityThroughEveryLayer) {
  Error inner(kConflict);
  Error outer = inner.Wrap("save").WrapAs("config changed: reload and re-apply").Wrap("admin");
  EXPECT_EQ(outer.message(), "admin: config changed: reload and re-apply");
  EXPECT_TRUE(outer.Is(kConflict));
  EXPECT_FALSE(outer.Is(kOther));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "config changed: reload and re-apply");
  EXPECT_FALSE(Error("config changed").Is(kConflict));
}

TEST(ErrorTest, SentinelWithOwnWording) {
  Error e("open /x: no such file or directory", kConflict);
  EXPECT_TRUE(e.Wrap("read").Is(kConflict));
  EXPECT_EQ(e.Wrap("read").message(), "read: open /x: no such file or directory");
}

TEST(ErrorTest, TryPropagatesAndYieldsValues) {
  EXPECT_EQ(Described(true).value(), 15);
  auto failed = Described(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "load: config changed");
  EXPECT_TRUE(failed.error().Is(kConflict));
  EXPECT_TRUE(Nothing(true));
  EXPECT_FALSE(Nothing(false));
}

TEST(ErrorTest, FailfFormats) {
  Result<int> r = Failf("provider[{}]: {}", 3, "bad");
  EXPECT_EQ(r.error().message(), "provider[3]: bad");
}

}  // namespace
}  // namespace base
