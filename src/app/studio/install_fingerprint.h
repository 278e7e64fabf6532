#pragma once
// A cheap description of the managed install on disk, taken without starting any process: the
// executable, a fixed set of install files, the installed-package metadata folders and the
// llama.cpp runtime folder, condensed into a fingerprint. The capability cache is keyed by it, and
// a capability answer from launch time is reused only while the fingerprint is unchanged.
//
// The inspection only reads: it writes nothing, takes no lock and logs nothing. A file or folder
// that cannot be read leaves its item out; only an executable that cannot be measured makes the
// whole fingerprint absent.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/venv_layout.h"

namespace rorer_edazuri::preflight::managed {

namespace fs = std::filesystem;

struct ManagedInstallFingerprint {
  std::string bin_path;  // the executable's canonical path (or as given), as text
  std::uint64_t bin_size = 0;
  std::uint64_t bin_mtime_ms = 0;
  std::optional<std::string> studio_root_id;
  // "markers" when at least one marker item was found; the count of items; their 64-bit digest.
  std::optional<std::string> marker_path;
  std::optional<std::uint64_t> marker_size;
  std::optional<std::uint64_t> marker_mtime_ms;
  std::optional<std::string> llama_runtime;

  bool operator==(const ManagedInstallFingerprint&) const = default;
};

// FNV-1a, 64 bits, fed piece by piece.
class Fnv1a64 {
 public:
  static constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ull;
  static constexpr std::uint64_t kPrime = 0x100000001b3ull;
  void feed(std::string_view bytes);
  void feed_u64_le(std::uint64_t value);
  std::uint64_t value() const { return state_; }

 private:
  std::uint64_t state_ = kOffsetBasis;
};

// One existing marker candidate.
struct MarkerItem {
  std::string path_text;
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
  std::optional<std::uint64_t> content_digest;  // for files of at most 64 KiB whose content was read
};
// Content digests are taken of files up to this size.
inline constexpr std::uint64_t kMarkerDigestLimit = 65536;

// The items of the candidates that exist (links followed) and were written after 1970, in
// candidate order.
std::vector<MarkerItem> marker_items(const std::vector<fs::path>& candidates);
// The names in a folder ending in ".dist-info" or ".egg-info"; nothing when it cannot be listed.
std::optional<std::vector<std::string>> dist_info_names(const fs::path& folder);
// The site-packages folders of an environment root, as the platform's layout places them.
std::vector<fs::path> site_packages_dirs(const fs::path& root,
                                         const platform::VenvLayout& layout = platform::native_venv_layout());

// The fingerprint of the install whose executable is `bin`, or nothing when the executable cannot
// be measured.
std::optional<ManagedInstallFingerprint> inspect_managed_install(const fs::path& bin);

}  // namespace rorer_edazuri::preflight::managed
