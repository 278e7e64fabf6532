/*
 * Builds the policy object the front end reads, placing the release pages under the feed
 * endpoint's origin.
 */
#include "app/desktop_update/desktop_update_policy.h"

#include "base/url.h"

namespace rorer_edazuri::desktop_update_policy {

std::string address_origin(std::string_view address) {
  auto url = base::Url::parse(address);
  if (!url) return {};
  const auto origin = url->origin();
  // An opaque origin would serialize as the text "null", which update_policy would then put before
  // the page path.
  return origin.is_opaque() ? std::string() : origin.serialize();
}

base::OrderedJson update_policy(std::string_view feed_endpoint) {
  base::OrderedJson policy = base::OrderedJson::object();
  policy["mode"] = kUpdateMode;
  policy["releasePageBaseUrl"] = address_origin(feed_endpoint) + std::string(kReleasePagePath);
  policy["releaseTagPrefix"] = kReleaseTagPrefix;
  return policy;
}

}  // namespace rorer_edazuri::desktop_update_policy
