#include "app/desktop_update/prepared_bundle.h"

#include <optional>

#include <fmt/format.h>

#include "app/native/native_path_lease.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/owned_files.h"

namespace rorer_edazuri::desktop_updater {

namespace {

constexpr char kNameAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string temp_name() {
  std::string name(kTempFilePrefix);
  for (auto byte : base::random_bytes(6)) name.push_back(kNameAlphabet[byte % 62]);
  return name;
}

base::Error file_error(const fs::path& path, std::string_view cause) {
  return base::err(fmt::format("{}: {}", path.string(), cause));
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
  if (document.size() != 3) {
    return base::err(fmt::format("The metadata list has {} values instead of 3.", document.size()));
  }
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
  const fs::path parent = destination.parent_path();
  if (parent.empty()) return base::err(fmt::format("{} has no parent directory", destination.string()));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return file_error(parent, ec.message());

  fs::path temp;
  std::optional<platform::NewFile> file;
  for (int attempt = 0; attempt < kTempNameAttempts && !file; ++attempt) {
    temp = parent / temp_name();
    bool taken = false;
    auto created = platform::NewFile::create_exclusive(temp, 0644, &taken);
    if (created) {
      file.emplace(std::move(*created));
    } else if (!taken) {
      return file_error(parent, created.error());
    }
  }
  if (!file) return file_error(parent, "no free temporary file name was found");

  auto discard = [&](const std::string& cause) {
    (void)file->close();
    fs::remove(temp, ec);
    return file_error(destination, cause);
  };
  if (auto written = file->write_all(bytes); !written) return discard(written.error());
  if (auto synced = file->sync(); !synced) return discard(synced.error());
  if (auto closed = file->close(); !closed) return discard(closed.error());
  fs::rename(temp, destination, ec);
  if (ec) return discard(ec.message());
  return {};
}

base::Result<std::vector<std::uint8_t>> load_prepared_bundle(const fs::path& bundle, const fs::path& metadata,
                                                             std::string_view expected_version) {
  auto metadata_bytes = platform::read_whole_file(metadata);
  if (!metadata_bytes) return file_error(metadata, metadata_bytes.error());
  auto prepared = parse_prepared_bundle(
      std::string_view(reinterpret_cast<const char*>(metadata_bytes->data()), metadata_bytes->size()));
  if (!prepared) return file_error(metadata, prepared.error());
  if (prepared->version != expected_version) {
    return base::err(fmt::format("prepared update {} does not match {}", prepared->version, expected_version));
  }
  auto bytes = platform::read_whole_file(bundle);
  if (!bytes) return file_error(bundle, bytes.error());
  const auto integrity = [] { return base::err("prepared update failed its integrity check"); };
  if (bytes->size() != prepared->size) return integrity();
  if (native_path_lease::hex_lower(base::sha256(*bytes)) != prepared->sha256) return integrity();
  return bytes;
}

void remove_prepared_bundle(const fs::path& bundle, const fs::path& metadata) {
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
