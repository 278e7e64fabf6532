// The URL parser against the Web Platform Tests' tables: every case runs; the cases listed as
// known differences must still differ (so that the list shrinks when the parser improves).

#include <gtest/gtest.h>

#include "base/url.h"
#include "base/url_tables.h"

namespace rorer_edazuri::url_tables {
namespace {

std::optional<UrlAnswer> parse_with_library(const UrlCase& c) {
  auto url = c.base ? base::Url::parse(c.input, *c.base) : base::Url::parse(c.input);
  if (!url) return std::nullopt;
  return UrlAnswer{url->href(),     url->origin().serialize(), url->protocol(), url->username(),
                   url->password(), url->host_with_port(),     url->hostname(), url->port_text(),
                   url->pathname(), url->search(),             url->hash()};
}

void run_table(const std::vector<UrlCase>& cases, const std::map<std::string, std::string>& known) {
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string difference = compare(c, parse_with_library(c));
    if (const auto it = known.find(c.input); it != known.end()) {
      EXPECT_FALSE(difference.empty()) << "now passes, drop it from the known differences: " << c.input;
    } else {
      EXPECT_TRUE(difference.empty()) << "input \"" << c.input << "\" base \"" << c.base.value_or("") << "\": " << difference;
    }
  }
}

TEST(UrlTables, EveryUrlCase) { run_table(url_table_cases(), expected_url_differences()); }

TEST(UrlTables, EveryIdnaCase) { run_table(idna_table_cases(), expected_idna_differences()); }

}  // namespace
}  // namespace rorer_edazuri::url_tables
