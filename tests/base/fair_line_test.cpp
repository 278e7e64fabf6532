// Sharing out by party: the registrable domain a host belongs to, and the line that serves each
// party's next item in turn.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/fair_line.h"
#include "base/registrable_domain.h"

namespace rorer_edazuri::base {
namespace {

TEST(RegistrableDomain, NamesGoToTheirPartyAndAddressesStandAlone) {
  const std::pair<std::string, std::string> cases[] = {
      {"h1x9.hung.test", "hung.test"},        // made-up names under one domain are one party
      {"a.b.example.co.uk", "example.co.uk"},  // a suffix of two labels
      {"alice.github.io", "alice.github.io"},  // a suffix that others register under
      {"example.com", "example.com"},
      {"localhost", "localhost"},  // no registrable part: itself
      {"co.uk", "co.uk"},
      {"93.184.216.34", "93.184.216.34"},
      {"[2001:db8::1]", "[2001:db8::1]"},
  };
  for (const auto& [host, party] : cases) EXPECT_EQ(registrable_domain(host), party) << host;
}

TEST(FairLine, EachPartysNextItemComesInTurnAndAPartyAtItsCapKeepsItsTurn) {
  FairLine<int> line;
  for (int i = 1; i <= 4; ++i) line.push("flood", i);
  line.push("victim", 100);
  line.push("other", 200);
  // One of the flood's, then the others' in the order they came, then the flood's again.
  std::vector<int> served;
  while (auto next = line.pop()) served.push_back(next->second);
  EXPECT_EQ(served, (std::vector<int>{1, 100, 200, 2, 3, 4}));

  line.push("flood", 1);
  line.push("victim", 100);
  auto only_victim = [](const std::string& key) { return key != "flood"; };
  EXPECT_EQ(line.pop(only_victim)->second, 100);
  EXPECT_FALSE(line.pop(only_victim));
  EXPECT_TRUE(line.erase(1));
  EXPECT_TRUE(line.empty());
}

}  // namespace
}  // namespace rorer_edazuri::base
