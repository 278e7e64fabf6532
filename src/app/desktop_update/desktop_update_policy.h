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

// The origin of an address as browsers write it ("https://host:8443" of
// "https://User@Host:8443/a/b", "https://host" of "https://host:443/"); empty when the text is no
// URL or its origin is opaque.
std::string address_origin(std::string_view address);

// The policy for a feed endpoint: {"mode", "releasePageBaseUrl", "releaseTagPrefix"} in this order,
// the release pages lying under the endpoint's origin.
base::OrderedJson update_policy(std::string_view feed_endpoint);

}  // namespace rorer_edazuri::desktop_update_policy
