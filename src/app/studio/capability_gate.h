#pragma once
// Whether a managed environment's desktop capability document is current for this shell: it
// speaks the desktop protocol, offers every capability the shell relies on, is completely
// installed and is recent enough. The one exception to "recent enough" is the feed ceiling: when
// the managed environment has recorded that the package index offers nothing newer than what is
// installed, an outdated backend is not worth repairing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/studio/desktop_capability.h"

namespace rorer_edazuri::preflight::managed {

// The file the managed environment writes beside its executable folder; this shell only reads it.
inline constexpr std::string_view kFeedCeilingFile = "vozev_feed_ceiling.json";

// Nothing when the capability is current; else the first failing test's reason code (or the
// document's own reason text where it gives one).
std::optional<std::string> capability_stale_reason(const std::filesystem::path& bin, const DesktopCapability& capability);
bool is_capability_current(const std::filesystem::path& bin, const DesktopCapability& capability);

// The ceiling's two members, both required texts; nothing when the text is not such an object.
struct FeedCeiling {
  std::string requested;
  std::string available;
};
std::optional<FeedCeiling> parse_feed_ceiling(std::string_view text);

}  // namespace rorer_edazuri::preflight::managed
