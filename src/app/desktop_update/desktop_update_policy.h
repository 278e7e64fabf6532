#pragma once
// How desktop updates are offered: the fixed policy the front end reads. (The checks on pieces of
// version texts that version rules use live in base/version_text.h.)

#include <string>
#include <string_view>

#include "base/json.h"

namespace rorer_edazuri::desktop_update_policy {

inline constexpr std::string_view kUpdateMode = "in_app";
inline constexpr std::string_view kReleasePagePath = "/brix/desktop/";
inline constexpr std::string_view kReleaseTagPrefix = "v";

// The scheme, host and port of an address ("https://host:8443" of "https://host:8443/a/b"); empty
// when the text is no absolute address.
std::string address_origin(std::string_view address);

// The policy for a feed endpoint: {"mode", "releasePageBaseUrl", "releaseTagPrefix"} in this order,
// the release pages lying under the endpoint's origin.
base::OrderedJson update_policy(std::string_view feed_endpoint);

}  // namespace rorer_edazuri::desktop_update_policy
