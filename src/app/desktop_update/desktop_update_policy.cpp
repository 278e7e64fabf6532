#include "app/desktop_update/desktop_update_policy.h"

namespace rorer_edazuri::desktop_update_policy {

std::string address_origin(std::string_view address) {
  const auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  const auto authority_start = scheme_end + 3;
  auto authority_end = address.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = address.size();
  std::string_view authority = address.substr(authority_start, authority_end - authority_start);
  // User information never belongs to an origin.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return {};
  return std::string(address.substr(0, authority_start)) + std::string(authority);
}

base::OrderedJson update_policy(std::string_view feed_endpoint) {
  base::OrderedJson policy = base::OrderedJson::object();
  policy["mode"] = kUpdateMode;
  policy["releasePageBaseUrl"] = address_origin(feed_endpoint) + std::string(kReleasePagePath);
  policy["releaseTagPrefix"] = kReleaseTagPrefix;
  return policy;
}

}  // namespace rorer_edazuri::desktop_update_policy
