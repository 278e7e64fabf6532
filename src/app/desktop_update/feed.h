#pragma once
// The update feed document the update host publishes for the current release, and the release
// record a check makes of it for this machine when it is newer than the running version.
//
//   {"version": "2026.10.12", "notes": "...", "pub_date": "2026-10-12T08:00:00Z",
//    "pypi_version": "...", "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop_update/release_date.h"
#include "base/json.h"
#include "base/result.h"

namespace rorer_edazuri::desktop_updater {

struct ChannelPlatform {
  std::string url;
  std::string signature;  // base64 of a minisign signature file
};

struct ChannelMetadata {
  std::string version;
  std::optional<std::string> notes;
  std::optional<ReleaseDate> pub_date;
  std::optional<std::string> pypi_version;
  std::map<std::string, ChannelPlatform, std::less<>> platforms;
};

// Reads a feed document. "version" and "platforms" are required, and each platform needs "url" and
// "signature"; "notes", "pub_date" and "pypi_version" may be missing or null; other keys are
// ignored. Errors begin "The update feed is not valid: ".
base::Result<ChannelMetadata> parse_feed(const base::Json& document);

// A newer release for this machine, as the check found it. Copies are independent values.
struct Release {
  std::string current_version;  // the running application's version
  std::string version;
  std::optional<ReleaseDate> date;
  std::optional<std::string> notes;
  base::OrderedJson raw_json;  // the feed document as received, keys in their order
  std::string target;   // the platform entry used
  std::string url;
  std::string signature;
};

// The release date as RFC 3339 text, or nothing when the release has none.
base::Result<std::optional<std::string>> release_date_text(const Release& release);

// The release the feed offers when its version is newer than `current_version` (semantic-version
// precedence); nothing when it is the same or older. A feed without an entry for `target`, or with
// a version that is no semantic version, is an error.
base::Result<std::optional<Release>> newer_release(std::string_view feed_text, std::string_view current_version,
                                                   std::string_view target);

}  // namespace rorer_edazuri::desktop_updater
