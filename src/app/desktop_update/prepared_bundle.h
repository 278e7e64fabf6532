#pragma once
// The prepared bundle: a verified installer bundle kept in the studio folder as
// ".desktop-update-bundle" beside its metadata ".desktop-update-bundle.json" (version, size,
// SHA-256), with the file operations the check, the download and the install share.
//
// File errors read "<full path>: <the operating system's text>".

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace rorer_edazuri::desktop_updater {

namespace fs = std::filesystem;

inline constexpr std::string_view kBundleFileName = ".desktop-update-bundle";
inline constexpr std::string_view kMetadataFileName = ".desktop-update-bundle.json";
// A version, a size and a digest take a few hundred bytes: a larger metadata file is not ours.
inline constexpr std::size_t kMetadataFileLimit = 4 * 1024;
// The most a bundle may weigh: it is held in memory whole.
inline constexpr std::uint64_t kMaxBundleBytes = 512ull * 1024 * 1024;

struct BundlePaths {
  fs::path bundle;
  fs::path metadata;
};
BundlePaths bundle_paths(const fs::path& studio_dir);

struct PreparedBundle {
  std::string version;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  bool operator==(const PreparedBundle&) const = default;
};

// The metadata file's text: indented JSON with the keys version, size and sha256 in this order and
// no line break after the closing brace.
std::string prepared_bundle_text(const PreparedBundle& bundle);
// Reads metadata: an object whose three keys stand in any order (other keys are skipped; a repeated
// or missing key is an error), or an array of the three values in order.
base::Result<PreparedBundle> parse_prepared_bundle(std::string_view text);

// Leaves `destination` holding exactly `bytes`, or as it was: the bytes go to a temporary file in
// the same folder (created with its missing parents), are flushed, and the file is moved over it.
base::Status write_file_atomic(const fs::path& destination, std::span<const std::uint8_t> bytes);

// The bundle's bytes once its metadata names `expected_version` and its size and SHA-256 match.
// Only regular files are read, the metadata up to kMetadataFileLimit and the bundle up to
// kMaxBundleBytes. Never changes or removes the files, whatever it finds.
base::Result<std::string> load_prepared_bundle(const fs::path& bundle, const fs::path& metadata,
                                              std::string_view expected_version);

// Deletes both files; a file that is missing or cannot be deleted is passed over.
void remove_prepared_bundle(const fs::path& bundle, const fs::path& metadata);

// A key or signature text as the configuration and the feed carry it: standard base64 of UTF-8
// text. Errors: "Invalid updater signature encoding: ..." for bad base64, and for bytes that are
// not UTF-8 the bare UTF-8 error ("invalid utf-8 sequence of 1 bytes from index 3").
base::Result<std::string> decode_signature_text(std::string_view text);

}  // namespace rorer_edazuri::desktop_updater
