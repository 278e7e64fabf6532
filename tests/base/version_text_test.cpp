// The checks on pieces of version texts: identifier lists and the number after a word.

#include <gtest/gtest.h>

#include "base/version_text.h"

namespace rorer_edazuri::base {
namespace {

TEST(VersionIdentifiers, PrereleaseListsAreDotSeparatedNonEmptyAsciiIdentifiers) {
  const std::pair<const char*, bool> cases[] = {
      {"beta.1", true}, {"rc-1.x7", true}, {"0.0", true}, {"007", true}, {"brix.2", true},
      {"", false},      {".beta", false},  {"beta.", false}, {"beta..1", false}, {"beta_1", false},
      {"beta 1", false}, {"beta+1", false}, {"b\xC3\xA9ta", false}, {".", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_prerelease(text), valid) << '"' << text << '"';
}

TEST(VersionIdentifiers, NumberAfterAPrefix) {
  const auto n = PrefixedNumber::number;
  const auto invalid = PrefixedNumber::invalid();
  const auto absent = PrefixedNumber::absent();
  const struct {
    const char* text;
    const char* prefix;
    PrefixedNumber expected;
  } cases[] = {
      {"b", "b", n(0)},          {"b7", "b", n(7)},        {"b+7", "b", n(7)},     {"b007", "b", n(7)},
      {"b+", "b", invalid},      {"b-", "b", invalid},     {"b-7", "b", invalid},  {"b++7", "b", invalid},
      {"b7a", "b", invalid},     {"B7", "b", absent},      {"", "b", absent},      {"rc7", "b", absent},
      {"a12", "a", n(12)},       {"42", "", n(42)},        {"", "", n(0)},
      {"b18446744073709551615", "b", n(18446744073709551615ull)},
      {"b+18446744073709551615", "b", n(18446744073709551615ull)},
      {"b18446744073709551616", "b", invalid},
      {"b000000000000000000000000018446744073709551615", "b", n(18446744073709551615ull)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_prefixed_number(c.text, c.prefix), c.expected) << '"' << c.text << "\" with \"" << c.prefix << '"';
  }
}

}  // namespace
}  // namespace rorer_edazuri::base
