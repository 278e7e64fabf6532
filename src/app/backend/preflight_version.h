#pragma once
// The version rules of the studio backend. Versions read like "2026.10.11", optionally followed by
// a development, alpha, beta, release-candidate or post-release number ("rc2", ".post1"), a
// pre-release list ("-rc.1") or build metadata ("+202612110121.brix", which never matters in a
// comparison). The gate: a backend older than 2026.8.4 is too old for this shell, one older than
// the build this shell was made for is outdated.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rorer_edazuri::preflight::version {

// The floor: an older backend cannot serve this shell at all.
inline constexpr std::string_view MINIMUM_BACKEND_VERSION = "2026.8.4";
// The backend build this shell expects; the installer and the backend update are handed the same
// value, so an older backend is worth updating.
inline constexpr std::string_view EXPECTED_BACKEND_BUILD = "2026.10.11+202612110121.brix";

struct VersionSuffix {
  enum class Kind { dev, alpha, beta, rc, prerelease, release, build, post };
  Kind kind = Kind::release;
  std::uint64_t number = 0;  // dev, alpha, beta, rc and post
  std::string text;          // prerelease: the identifier list in ASCII lower case

  // dev 0 < alpha 1 < beta 2 < rc and pre-release 3 < release and build 4 < post 5.
  int rank() const;
};

struct BackendVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  VersionSuffix suffix;
};

// Nothing when the text is not a version. White space around the text is ignored.
std::optional<BackendVersion> parse_backend_version(std::string_view text);

// The numbers first; then the suffix ranks; then, within a rank, the numbers of the same kind or
// the pre-release texts byte by byte (so "rc.10" sorts before "rc.9"). An rc and a pre-release
// are equal, as are a release and a build.
std::strong_ordering compare_backend_versions(const BackendVersion& a, const BackendVersion& b);

// Nothing when the version is acceptable; else "desktop_backend_version_missing",
// "desktop_backend_version_invalid" or "desktop_backend_version_too_old".
std::optional<std::string> backend_version_reason(const std::optional<std::string>& version);

// The reason above; else "desktop_backend_version_outdated" for a version older than the expected
// build; else nothing.
std::optional<std::string> expected_backend_version_reason(const std::optional<std::string>& version);

}  // namespace rorer_edazuri::preflight::version
