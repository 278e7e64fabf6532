// The fixed update policy.

#include <gtest/gtest.h>

#include "app/desktop_update/desktop_update_policy.h"

namespace rorer_edazuri::desktop_update_policy {
namespace {

// Pins the policy's JSON, whose release page base is here the endpoint without its last path
// segment, and the reduction of an address to its origin.
TEST(UpdatePolicy, InAppWithReleasePagesUnderTheFeedsOriginAndTheSameTextEveryTime) {
  const std::string endpoint = "https://packages.pelmo.dev/brix/desktop/latest.json";
  const std::string first = base::dump_json(update_policy(endpoint));
  EXPECT_EQ(first,
            R"({"mode":"in_app","releasePageBaseUrl":"https://packages.pelmo.dev/brix/desktop/","releaseTagPrefix":"v"})");
  EXPECT_EQ(base::dump_json(update_policy(endpoint)), first);
  // User info, path, query and fragment go; a port other than the scheme's default stays.
  EXPECT_EQ(address_origin("https://user:pw@host.example:8443/a?b#c"), "https://host.example:8443");
  // Scheme and host become lower case, and 443 is dropped as the default for https.
  EXPECT_EQ(address_origin("HTTPS://Host.Example:443/x"), "https://host.example");
  EXPECT_EQ(address_origin("no address"), "");
  EXPECT_EQ(address_origin("file:///brix/latest.json"), "");
}

}  // namespace
}  // namespace rorer_edazuri::desktop_update_policy
