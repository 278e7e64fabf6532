#pragma once
// The last capability answer of the managed tool, kept in desktop_capability_cache.json in the
// studio home together with the fingerprint of the install it came from. The preflight and the
// launch-time probe skip the capability probe while the fingerprint still matches and the cached
// answer is still current; a file that fails any test is simply a miss until the next write.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/studio/desktop_capability.h"
#include "app/studio/install_fingerprint.h"
#include "base/json.h"
#include "base/result.h"

namespace rorer_edazuri::preflight::managed {

inline constexpr std::string_view kCapabilityCacheFile = "desktop_capability_cache.json";
// The format of the file: a file with other values in these members is treated as absent.
inline constexpr std::uint16_t kCapabilityCacheSchema = 4;
inline constexpr std::uint16_t kCachedProtocolVersion = 1;
inline constexpr std::uint16_t kCachedManageabilityVersion = 2;

// <studio home>/desktop_capability_cache.json; nothing when the profile folder is unknown.
std::optional<std::filesystem::path> capability_cache_path();

// The record as written: the format constants, the fingerprint's members and the capability.
base::OrderedJson capability_cache_record(const ManagedInstallFingerprint& fingerprint,
                                          const DesktopCapability& capability);
// The cached capability of a file's text when the text is a valid record for `fingerprint` and the
// capability is current; nothing otherwise.
std::optional<DesktopCapability> read_capability_cache(std::string_view text,
                                                       const ManagedInstallFingerprint& fingerprint);

std::optional<DesktopCapability> load_capability_cache(const ManagedInstallFingerprint& fingerprint);
// Writes the record (current or not) through a temporary file renamed over the old one; an answer
// that says the runtime was not examined is not written. A failure is only logged.
void write_capability_cache(const ManagedInstallFingerprint& fingerprint, const DesktopCapability& capability);

}  // namespace rorer_edazuri::preflight::managed
