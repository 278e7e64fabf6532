/*
 * Stores and reads back an installer bundle together with a small JSON record of its version, size
 * and digest. prepared_bundle_text and parse_prepared_bundle are the two directions of that
 * record, and load_prepared_bundle returns the bytes only when the record, the expected version
 * and the bundle agree. That agreement ties the two files to each other; the signature is a
 * separate matter, for which decode_signature_text only unpacks the text. Errors are returned as
 * values, mostly with the path in front, while removal ignores them.
 */
#include "app/desktop_update/prepared_bundle.h"

#include <system_error>

#include <fmt/format.h>

#include "app/native/native_path_lease.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"

namespace rorer_edazuri::desktop_updater {

namespace {

base::Error file_error(const fs::path& path, std::string_view cause) {
  return base::err(fmt::format("{}: {}", path.string(), cause));
}

// A file that is not there, in the words the other file errors use.
base::Error missing_file(const fs::path& path) {
  return file_error(path, std::make_error_code(std::errc::no_such_file_or_directory).message());
}

base::Result<PreparedBundle> from_object(const base::Json& document) {
  PreparedBundle bundle;
  auto version = base::require_string(document, "version");
  if (!version) return std::move(version).take_error();
  auto size = base::require_u64(document, "size");
  if (!size) return std::move(size).take_error();
  auto sha256 = base::require_string(document, "sha256");
  if (!sha256) return std::move(sha256).take_error();
  return PreparedBundle{std::move(*version), *size, std::move(*sha256)};
}

base::Result<PreparedBundle> from_array(const base::Json& document) {
  // The count is tested first because the lines below index positions 0 to 2 directly.
  if (document.size() != 3) {
    return base::err(fmt::format("The metadata list has {} values instead of 3.", document.size()));
  }
  // Only an unsigned number passes as the size, so -1, 12.5 and "12" are refused before the
  // conversion to 64 bits. A list such as ["2026.10.12", 1048576, "<digest>"] is accepted.
  if (!document[0].is_string() || !document[1].is_number_unsigned() || !document[2].is_string()) {
    return base::err("The metadata list must hold a version text, a size and a digest text, in this order.");
  }
  return PreparedBundle{document[0].get<std::string>(), document[1].get<std::uint64_t>(),
                        document[2].get<std::string>()};
}

}  // namespace

BundlePaths bundle_paths(const fs::path& studio_dir) {
  return {studio_dir / std::string(kBundleFileName), studio_dir / std::string(kMetadataFileName)};
}

std::string prepared_bundle_text(const PreparedBundle& bundle) {
  // Doubled braces are how fmt writes a single one. The two texts go through the JSON writer,
  // which adds the quotes and escapes what needs it; the size is plain digits.
  return fmt::format("{{\n  \"version\": {},\n  \"size\": {},\n  \"sha256\": {}\n}}",
                     base::dump_json(base::Json(bundle.version)), bundle.size,
                     base::dump_json(base::Json(bundle.sha256)));
}

base::Result<PreparedBundle> parse_prepared_bundle(std::string_view text) {
  auto document = base::parse_json_strict(text);
  if (!document) return std::move(document).take_error();
  if (document->is_object()) return from_object(*document);
  if (document->is_array()) return from_array(*document);
  return base::err(fmt::format("The metadata must be an object or a list, not {}.", base::describe_json_type(*document)));
}

base::Status write_file_atomic(const fs::path& destination, std::span<const std::uint8_t> bytes) {
  // A bare name such as "bundle" has no parent path and is refused here, before anything is
  // written.
  if (!destination.has_parent_path()) return base::err(fmt::format("{} has no parent directory", destination.string()));
  const std::string_view contents(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto written = base::atomic_write(destination, contents); !written) return file_error(destination, written.error());
  return {};
}

base::Result<std::string> load_prepared_bundle(const fs::path& bundle, const fs::path& metadata,
                                              std::string_view expected_version) {
  // The result has two layers: an error means the read failed, and an empty value means there is
  // no such file. Both must be ruled out before the double dereference below.
  auto metadata_text = base::read_small_file(metadata, {kMetadataFileLimit});
  if (!metadata_text) return file_error(metadata, metadata_text.error());
  if (!*metadata_text) return missing_file(metadata);
  auto prepared = parse_prepared_bundle(**metadata_text);
  if (!prepared) return file_error(metadata, prepared.error());
  // The version is compared before the bundle is opened, so a record for another release costs a
  // read of at most 4 KiB and not of up to 512 MiB.
  if (prepared->version != expected_version) {
    return base::err(fmt::format("prepared update {} does not match {}", prepared->version, expected_version));
  }
  auto bytes = base::read_small_file(bundle, {kMaxBundleBytes});
  if (!bytes) return file_error(bundle, bytes.error());
  if (!*bytes) return missing_file(bundle);
  const auto integrity = [] { return base::err("prepared update failed its integrity check"); };
  // The size comparison is cheap and spares the hashing of a truncated file. Both mismatches give
  // the same message.
  if ((*bytes)->size() != prepared->size) return integrity();
  // The comparison is between texts, so a digest recorded in upper case does not match.
  if (native_path_lease::hex_lower(base::sha256(**bytes)) != prepared->sha256) return integrity();
  return std::move(**bytes);
}

void remove_prepared_bundle(const fs::path& bundle, const fs::path& metadata) {
  // Neither result is looked at, so a failure on the bundle does not keep the metadata from being
  // removed.
  std::error_code ec;
  fs::remove(bundle, ec);
  fs::remove(metadata, ec);
}

base::Result<std::string> decode_signature_text(std::string_view text) {
  auto bytes = base::base64_decode(text);
  if (!bytes) return base::err(fmt::format("Invalid updater signature encoding: {}", bytes.error()));
  std::string decoded(bytes->begin(), bytes->end());
  if (auto bad = base::utf8_error_text(decoded)) return base::err(std::move(*bad));
  return decoded;
}

}  // namespace rorer_edazuri::desktop_updater
