#pragma once
// Which backend this application owns: the owner token handed to the child, the ownership record
// run/desktop_backend.json in the studio home, the install id share/studio_install_id that names
// the studio install, and the desktop secret file that the managed tool writes.
//
// Only the SHA-256 of the owner token is ever written down; the token itself, like the desktop
// secret, never reaches a file, a log line or an error text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "base/time_limit.h"
#include "platform/process.h"

namespace rorer_edazuri::desktop_backend_owner {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "rorer_edazuri::desktop_backend_owner";
inline constexpr std::string_view kOwnerKind = "tauri";

inline constexpr std::string_view kOwnerTokenVar = "VOZEV_STUDIO_DESKTOP_OWNER_TOKEN";
inline constexpr std::string_view kOwnerKindVar = "VOZEV_STUDIO_DESKTOP_OWNER_KIND";
inline constexpr std::string_view kOwnerPidVar = "VOZEV_STUDIO_DESKTOP_OWNER_PID";

// The ownership record, keys in the order they are written.
struct DesktopBackendMetadata {
  std::uint8_t schema_version = 1;
  std::string kind{kOwnerKind};
  std::string token_sha256;
  std::uint32_t app_pid = 0;
  std::uint32_t backend_pid = 0;
  std::uint64_t generation = 0;
  std::uint16_t requested_port = 0;
  std::optional<std::uint16_t> port;
  std::string studio_root_id;
  std::uint64_t started_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  std::optional<std::string> hf_endpoint;
  std::optional<std::string> hf_datasets_server;

  bool operator==(const DesktopBackendMetadata&) const = default;
};

// A record as held in memory: where it lies and what it says.
struct DesktopBackendOwnership {
  fs::path path;
  DesktopBackendMetadata metadata;
};

// ---- owner token and variables ----

// Two lowercase hexadecimal characters per byte, high nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes);
// A fresh owner token: 32 random bytes as 64 hexadecimal characters.
std::string new_owner_token();
// SHA-256 of the token's 64 ASCII characters, as hexadecimal.
std::string token_sha256(std::string_view token);
// Sets the three owner variables on the backend's command.
void apply_owner_env(platform::Command& command, const std::string& token);
// The variable from our own environment, trimmed; nothing when unset, not UTF-8 or blank.
std::optional<std::string> read_env_value(const char* name);

// ---- the ownership record ----

// <effective studio home>/run/desktop_backend.json; nothing when the profile folder is unknown.
std::optional<fs::path> metadata_path();
std::string serialize_metadata(const DesktopBackendMetadata& metadata);
// Parses a record's text by the record's reading rules.
base::Result<DesktopBackendMetadata> parse_metadata_text(std::string_view text);
// Nothing when there is no file; the record; or why it could not be read.
base::Result<std::optional<DesktopBackendMetadata>> parse_metadata(const fs::path& path);
// Writes the record whole beside its place, flushed, then renamed over the old one.
base::Status write_metadata(const DesktopBackendOwnership& ownership);
// The record of a backend just spawned: port null, both times now.
base::Result<DesktopBackendOwnership> write_spawn_metadata(const std::string& owner_token,
                                                           const std::string& studio_root_id,
                                                           std::uint16_t requested_port, std::uint64_t generation,
                                                           std::uint32_t backend_pid);
// Deletes the record; a failure other than a missing file is logged, never returned.
void remove_metadata(const fs::path& path);
bool record_is_valid(const DesktopBackendMetadata& metadata);
bool owner_matches_record(const DesktopBackendMetadata& metadata, const std::optional<std::string>& studio_root_id,
                          const std::optional<std::string>& owner_kind,
                          const std::optional<std::string>& owner_token_sha256);

// What the next instance finds of a record left by an earlier one.
struct NoRecord {};
struct RemovedInvalid {};
struct Blocked {
  std::string code;
};
struct Candidate {
  DesktopBackendOwnership ownership;
  std::optional<std::uint16_t> port;
};
struct ReadFailed {
  std::string message;
};
using PreviousAppCheck = std::variant<NoRecord, RemovedInvalid, Blocked, Candidate, ReadFailed>;
PreviousAppCheck check_previous_app(const fs::path& path, const std::optional<std::string>& install_id);

// ---- the install id ----

// Another instance creating the id holds its lock for a moment; one that holds it longer is stuck.
inline base::TimeLimit kInstallIdLockLimit{"install id lock", std::chrono::seconds(10)};

fs::path install_id_path(const fs::path& profile);
base::Result<std::optional<std::string>> read_install_id_file(const fs::path& path);
base::Result<std::optional<std::string>> create_install_id(const fs::path& path);
base::Result<std::optional<std::string>> load_or_create_install_id(const fs::path& path, bool create);
// The id of the current user's studio home, read once without locking; never creates anything.
std::optional<std::string> read_install_id();

// ---- the desktop secret ----

// The trimmed text of auth/.desktop_secret; nothing when there is no file or no profile folder.
base::Result<std::optional<std::string>> read_desktop_secret();

}  // namespace rorer_edazuri::desktop_backend_owner
