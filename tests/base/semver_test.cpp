/*
 * Round-trips accepted version strings through SemVer::parse and to_string, rejects malformed
 * ones, and checks that comparison follows precedence while equality leaves build metadata out.
 */
#include <gtest/gtest.h>

#include "base/semver.h"

namespace rorer_edazuri::base {
namespace {

TEST(SemVer, ParsesAndPrintsBack) {
  for (const char* text : {"0.0.0", "1.2.3", "2026.10.11-brix.2", "1.0.0-alpha.1+build.5", "1.0.0+x-y"}) {
    auto v = SemVer::parse(text);
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_EQ(v->to_string(), text);
  }
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-a..b", "1.2.3-01", "1.2.x",
                           "v1.2.3", "1.2.3+", "-1.2.3", "1.2.3-a b"}) {
    EXPECT_FALSE(SemVer::parse(text).ok()) << text;
  }
}

TEST(SemVer, OrdersByPrecedence) {
  // Each is lower than the next, as the semantic-versioning rules list them.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0"};
  // Stopping at i + 1 compares the 10 neighbouring pairs of the 11 entries. One of them puts
  // beta.2 below beta.11, which a plain text comparison would reverse because '2' sorts after '1'.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(SemVer::parse(ascending[i]).value(), SemVer::parse(ascending[i + 1]).value())
        << ascending[i] << " < " << ascending[i + 1];
  }
  EXPECT_EQ(SemVer::parse("1.0.0+a").value(), SemVer::parse("1.0.0+b").value());
}

}  // namespace
}  // namespace rorer_edazuri::base
