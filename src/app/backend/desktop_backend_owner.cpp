/*
 * Keeps the files that tie a backend process to the desktop application that started it: an
 * ownership record in JSON, an install id, and read access to the desktop secret. At spawn, the
 * child gets a random token through its environment while the record stores only the token's
 * SHA-256, so a later check can match the two without the token being on disk. A later start reads
 * the record back, refuses it while the previous application may still run, and offers the backend
 * as a candidate only if the install id agrees. Most readers here return an error, an empty
 * optional for nothing found, or a value, and callers treat these three differently.
 */
#include "app/backend/desktop_backend_owner.h"

#include <chrono>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "app/backend/desktop_auth.h"
#include "app/studio_home/studio_home.h"
#include "platform/file_facts.h"
#include "platform/process_table.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/environment.h"
#include "platform/known_folders.h"
#include "platform/process.h"

namespace rorer_edazuri::desktop_backend_owner {

namespace {


// The form 32 bytes take in hex. Uppercase digits are refused because ids and hashes are later
// compared as plain strings, where "AB" and "ab" would differ.
bool is_lower_hex_64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reads the number at full width and checks its range before narrowing. A port of 70000 is
// therefore an error for a 16-bit field; a bare cast would have turned it into 4464.
template <class T>
base::Result<T> number_field(const base::Json& object, std::string_view key) {
  auto value = base::require_u64(object, key);
  if (!value) return std::move(value).take_error();
  if (*value > std::numeric_limits<T>::max()) {
    return base::err(fmt::format("the field \"{}\" is out of range: {}", key, *value));
  }
  return static_cast<T>(*value);
}

// As number_field, except that an empty answer from optional_u64 is passed on as empty and is no
// error. A value that is there must still fit T.
template <class T>
base::Result<std::optional<T>> optional_number_field(const base::Json& object, std::string_view key) {
  auto value = base::optional_u64(object, key);
  if (!value) return std::move(value).take_error();
  if (!value->has_value()) return std::optional<T>();
  if (**value > std::numeric_limits<T>::max()) {
    return base::err(fmt::format("the field \"{}\" is out of range: {}", key, **value));
  }
  return std::optional<T>(static_cast<T>(**value));
}

}  // namespace

// ---- owner token and variables ----

std::string hex_lower(std::span<const std::uint8_t> bytes) { return base::to_hex(bytes); }

std::string new_owner_token() { return hex_lower(base::random_bytes(32)); }

// Hashes the token's text as the child receives it, 64 hex characters, not the 32 bytes they stand
// for. A comparison has to hash the same text.
std::string token_sha256(std::string_view token) { return hex_lower(base::sha256(token)); }

// Must run before the command is spawned. This is where the token itself is handed over; the pid
// is that of this application, not of the child.
void apply_owner_env(platform::Command& command, const std::string& token) {
  command.env(std::string(kOwnerTokenVar), token);
  command.env(std::string(kOwnerKindVar), std::string(kOwnerKind));
  command.env(std::string(kOwnerPidVar), std::to_string(platform::current_process_id()));
}

// Unset, blank and non-UTF-8 values all come back as nothing, so callers need no separate test for
// an empty string. The trimmed view points into the local value, hence the copy on return.
std::optional<std::string> read_env_value(const char* name) {
  auto value = platform::environment_variable(name);
  if (!value || !base::is_valid_utf8(*value)) return std::nullopt;
  std::string_view trimmed = base::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// ---- the ownership record ----

std::optional<fs::path> metadata_path() {
  auto profile = platform::profile_dir();
  if (!profile) return std::nullopt;
  return studio_home::effective_studio_home(*profile) / "run" / "desktop_backend.json";
}

// The keys must stay in step with parse_metadata_text. Optional fields without a value are written
// as null, so the set of keys is the same in each record.
std::string serialize_metadata(const DesktopBackendMetadata& m) {
  base::OrderedJson object = base::OrderedJson::object();
  object["schema_version"] = m.schema_version;
  object["kind"] = m.kind;
  object["token_sha256"] = m.token_sha256;
  object["app_pid"] = m.app_pid;
  object["backend_pid"] = m.backend_pid;
  object["generation"] = m.generation;
  object["requested_port"] = m.requested_port;
  object["port"] = m.port ? base::OrderedJson(*m.port) : base::OrderedJson(nullptr);
  object["studio_root_id"] = m.studio_root_id;
  object["started_at_ms"] = m.started_at_ms;
  object["updated_at_ms"] = m.updated_at_ms;
  object["hf_endpoint"] = m.hf_endpoint ? base::OrderedJson(*m.hf_endpoint) : base::OrderedJson(nullptr);
  object["hf_datasets_server"] =
      m.hf_datasets_server ? base::OrderedJson(*m.hf_datasets_server) : base::OrderedJson(nullptr);
  return base::dump_json_pretty(object);
}

// Checks shape only: the first field that is missing, of the wrong type or out of range ends the
// parse with its error. Whether the values make sense is left to record_is_valid.
base::Result<DesktopBackendMetadata> parse_metadata_text(std::string_view text) {
  auto parsed = base::parse_json_strict(text);
  if (!parsed) return std::move(parsed).take_error();
  const base::Json& o = *parsed;
  if (!o.is_object()) return base::err("the desktop backend owner metadata is not a JSON object");
  DesktopBackendMetadata m;
  // Generic because each field reader returns a different Result type; only the error is carried
  // over.
  auto fail = [](auto&& result) { return std::move(result).take_error(); };
  if (auto v = number_field<std::uint8_t>(o, "schema_version"); v) m.schema_version = *v; else return fail(v);
  if (auto v = base::require_string(o, "kind"); v) m.kind = *v; else return fail(v);
  if (auto v = base::require_string(o, "token_sha256"); v) m.token_sha256 = *v; else return fail(v);
  if (auto v = number_field<std::uint32_t>(o, "app_pid"); v) m.app_pid = *v; else return fail(v);
  if (auto v = number_field<std::uint32_t>(o, "backend_pid"); v) m.backend_pid = *v; else return fail(v);
  if (auto v = number_field<std::uint64_t>(o, "generation"); v) m.generation = *v; else return fail(v);
  if (auto v = number_field<std::uint16_t>(o, "requested_port"); v) m.requested_port = *v; else return fail(v);
  // May be empty: write_spawn_metadata records the requested port but does not set this one.
  if (auto v = optional_number_field<std::uint16_t>(o, "port"); v) m.port = *v; else return fail(v);
  if (auto v = base::require_string(o, "studio_root_id"); v) m.studio_root_id = *v; else return fail(v);
  if (auto v = number_field<std::uint64_t>(o, "started_at_ms"); v) m.started_at_ms = *v; else return fail(v);
  if (auto v = number_field<std::uint64_t>(o, "updated_at_ms"); v) m.updated_at_ms = *v; else return fail(v);
  if (auto v = base::optional_string(o, "hf_endpoint"); v) m.hf_endpoint = *v; else return fail(v);
  if (auto v = base::optional_string(o, "hf_datasets_server"); v) m.hf_datasets_server = *v; else return fail(v);
  return m;
}

base::Result<std::optional<DesktopBackendMetadata>> parse_metadata(const fs::path& path) {
  auto text = base::read_small_file(path, {base::kRecordFileLimit});
  if (!text) return std::move(text).take_error();
  if (!text->has_value()) return std::optional<DesktopBackendMetadata>();
  auto parsed = parse_metadata_text(**text);
  if (!parsed) return std::move(parsed).take_error();
  return std::optional<DesktopBackendMetadata>(std::move(*parsed));
}

// Refuses a bare file name, which has no folder to write into. Mode 0600 limits the record to its
// owner.
base::Status write_metadata(const DesktopBackendOwnership& ownership) {
  if (ownership.path.parent_path().empty()) return base::err("desktop owner metadata path has no parent");
  return base::atomic_write(ownership.path, serialize_metadata(ownership.metadata), {.mode = 0600});
}

// Needs the child's pid, so it can run only after the spawn. Schema version and kind are not
// assigned here; they keep the struct's initial values, which record_is_valid later compares with
// 1 and kOwnerKind.
base::Result<DesktopBackendOwnership> write_spawn_metadata(const std::string& owner_token,
                                                           const std::string& studio_root_id,
                                                           std::uint16_t requested_port, std::uint64_t generation,
                                                           std::uint32_t backend_pid) {
  auto path = metadata_path();
  if (!path) return base::err("could not resolve the home directory");
  // One clock reading serves both times, so a fresh record has equal start and update times.
  std::uint64_t now = base::unix_millis_now();
  DesktopBackendOwnership ownership;
  ownership.path = *path;
  DesktopBackendMetadata& m = ownership.metadata;
  m.token_sha256 = token_sha256(owner_token);
  m.app_pid = static_cast<std::uint32_t>(platform::current_process_id());
  m.backend_pid = backend_pid;
  m.generation = generation;
  m.requested_port = requested_port;
  m.studio_root_id = studio_root_id;
  m.started_at_ms = now;
  m.updated_at_ms = now;
  m.hf_endpoint = read_env_value("HF_ENDPOINT");
  m.hf_datasets_server = read_env_value("HF_DATASETS_SERVER");
  if (auto written = write_metadata(ownership); !written) {
    return base::err(fmt::format("could not write the desktop backend ownership metadata at {}: {}", path->string(),
                                 written.error()));
  }
  return ownership;
}

void remove_metadata(const fs::path& path) {
  std::error_code ec;
  // Removing a file that is not there returns false with no error code, so it passes silently;
  // only a real failure is logged, and the caller is not told.
  if (!fs::remove(path, ec) && ec) {
    log::warn(kLogTarget, "Could not remove desktop backend owner metadata at {}: {}", path.string(), ec.message());
  }
}

// A parsed record can still fail here, for example with schema version 2. The application's pid is
// not judged here; check_previous_app handles a zero there itself.
bool record_is_valid(const DesktopBackendMetadata& m) {
  return m.schema_version == 1 && m.kind == kOwnerKind && is_lower_hex_64(m.studio_root_id) &&
         is_lower_hex_64(m.token_sha256) && m.backend_pid != 0;
}

// All three facts must be known and equal; a missing one counts as a mismatch.
bool owner_matches_record(const DesktopBackendMetadata& m, const std::optional<std::string>& studio_root_id,
                          const std::optional<std::string>& owner_kind,
                          const std::optional<std::string>& owner_token_sha256) {
  return studio_root_id && *studio_root_id == m.studio_root_id && owner_kind && *owner_kind == kOwnerKind &&
         owner_token_sha256 && *owner_token_sha256 == m.token_sha256;
}

// The order matters: the record must be readable, then valid, then its application must be gone,
// and only then is the install id compared. Text that does not parse gives ReadFailed and leaves
// the file in place, while a parsed but invalid record is deleted.
PreviousAppCheck check_previous_app(const fs::path& path, const std::optional<std::string>& install_id) {
  auto read = parse_metadata(path);
  if (!read) return ReadFailed{fmt::format("read owner metadata: {}", read.error())};
  if (!read->has_value()) return NoRecord{};
  DesktopBackendMetadata m = std::move(**read);
  if (!record_is_valid(m)) {
    remove_metadata(path);
    return RemovedInvalid{};
  }
  auto app = static_cast<platform::ProcessId>(m.app_pid);
  // A pid of zero names no process to probe, and our own pid would find this very process, so both
  // are answered as still running.
  if (m.app_pid == 0 || app == platform::current_process_id()) return Blocked{"previous_desktop_app_still_running"};
  // The stand-in of opening the process and waiting on it with no time: a signal 0 probe, with a
  // zombie counted as ended.
  switch (platform::process_presence(app)) {
    case platform::ProcessPresence::present:
      if (platform::pid_alive(app)) return Blocked{"previous_desktop_app_still_running"};
      break;
    // An undecided probe blocks too, since taking it for gone could offer a backend whose
    // application still runs.
    case platform::ProcessPresence::unknown: return Blocked{"previous_desktop_app_liveness_uncertain"};
    case platform::ProcessPresence::gone: break;
  }
  // An unknown install id ends in the same mismatch answer as a different one.
  if (install_id && *install_id == m.studio_root_id) {
    // Copied out before the record is moved, so the port does not depend on what the move leaves
    // behind.
    std::optional<std::uint16_t> port = m.port;
    return Candidate{DesktopBackendOwnership{path, std::move(m)}, port};
  }
  return Blocked{"studio_root_id_mismatch"};
}

// ---- the install id ----

fs::path install_id_path(const fs::path& profile) {
  return studio_home::effective_studio_home(profile) / "share" / "studio_install_id";
}

// Absent and blank files both give nothing, which lets load_or_create_install_id make an id. Other
// content that is not an id is an error, so it is never silently replaced.
base::Result<std::optional<std::string>> read_install_id_file(const fs::path& path) {
  base::Result<std::optional<std::string>> read = base::err("");
  for (int attempt = 0; attempt < 5; ++attempt) {
    read = base::read_small_file(path, {base::kMarkerFileLimit});
    // Only a refused read is tried again. Five attempts with four pauses of 20 ms add at most
    // about 80 ms of requested sleep.
    if (read || !platform::read_refused(path)) break;
    if (attempt < 4) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!read) {
    return base::err(fmt::format("could not read the desktop ownership id at {}: {}", path.string(), read.error()));
  }
  if (!read->has_value()) return std::optional<std::string>();
  if (!base::is_valid_utf8(**read)) {
    return base::err(fmt::format("could not read the desktop ownership id at {}: stream did not contain valid UTF-8",
                                 path.string()));
  }
  std::string_view text = base::trim(**read);
  if (text.empty()) return std::optional<std::string>();
  if (is_lower_hex_64(text)) return std::optional<std::string>(std::string(text));
  return base::err(fmt::format(
      "the desktop ownership id at {} is not 64 lowercase hex characters; delete that file and reopen BRIX Bot",
      path.string()));
}

// Returns the id only if this call published it. Nothing means a file was already there, and the
// caller must read that one. The folder must exist beforehand.
base::Result<std::optional<std::string>> create_install_id(const fs::path& path) {
  if (path.parent_path().empty()) return base::err(fmt::format("desktop ownership id path {} has no parent", path.string()));
  std::string id = hex_lower(base::random_bytes(32));
  // Published without replacing: a file that another creator published first wins.
  auto created = base::atomic_create(path, id, {.mode = 0600, .create_folder = false});
  if (!created) return std::move(created).take_error();
  if (!*created) return std::optional<std::string>();
  return std::optional<std::string>(id);
}

// Reads without the lock first, so the usual case of an existing id takes no lock. Otherwise it
// locks, reads again, and creates only if there is still nothing.
base::Result<std::optional<std::string>> load_or_create_install_id(const fs::path& path, bool create) {
  fs::path folder = path.parent_path();
  if (folder.empty()) return base::err(fmt::format("desktop ownership id path {} has no parent", path.string()));
  std::error_code ec;
  // The link itself is looked at, not its target, so a dangling link counts as present. With
  // nothing there, a caller that may not create leaves no folder or lock file behind.
  if (!create && !fs::exists(fs::symlink_status(path, ec))) return std::optional<std::string>();
  auto first = read_install_id_file(path);
  // An error also ends the run here, which keeps an unreadable or malformed id from being
  // replaced.
  if (!first || first->has_value()) return first;

  fs::create_directories(folder, ec);
  if (ec) return base::err(fmt::format("could not create {}: {}", folder.string(), ec.message()));
  // The lock is a file of its own because the id file may be removed and published anew while the
  // lock is held.
  fs::path lock_path = folder / ".studio_install_id.lock";
  auto lock = base::open_lock_file(lock_path, kLogTarget);
  if (!lock) return base::err(fmt::format("could not open {}: {}", lock_path.string(), lock.error()));
  // Waits for another creator, but not forever: a holder that never lets go must not hang start-up.
  auto locked = base::lock_exclusive_within(*lock, kInstallIdLockLimit.get());
  if (!locked) return base::err(fmt::format("could not lock {}: {}", lock_path.string(), locked.error()));
  if (!*locked) {
    return base::err(fmt::format("could not lock {}: another process has held it for {} ms", lock_path.string(),
                                 kInstallIdLockLimit.get().count()));
  }

  // Another process may have written an id between the first read and the lock. Using that one
  // keeps both on a single id.
  auto second = read_install_id_file(path);
  if (!second || second->has_value()) return second;
  if (!create) return std::optional<std::string>();
  // create_install_id does not replace an existing file, so a blank one must go first. It is read
  // directly here because read_install_id_file reports blank and absent alike.
  if (auto blank = base::read_small_file(path, {base::kMarkerFileLimit});
      blank && blank->has_value() && base::trim(**blank).empty()) {
    std::error_code ec;
    if (!fs::remove(path, ec) && ec) {
      return base::err(fmt::format("could not replace the blank desktop ownership id at {}: {}", path.string(),
                                   ec.message()));
    }
  }
  auto created = create_install_id(path);
  if (!created || created->has_value()) return created;
  // Something else published a file after all, so its id is taken; if there is still none, the run
  // ends with an error and does not loop.
  auto third = read_install_id_file(path);
  if (!third || third->has_value()) return third;
  return base::err(fmt::format(
      "could not create the desktop ownership id at {}; delete that file and reopen BRIX Bot", path.string()));
}

// Never creates an id, and turns each failure into nothing. Callers that need the reason use
// read_install_id_file.
std::optional<std::string> read_install_id() {
  auto profile = platform::profile_dir();
  if (!profile) return std::nullopt;
  auto read = read_install_id_file(install_id_path(*profile));
  if (!read) return std::nullopt;
  return *read;
}

// ---- the desktop secret ----

base::Result<std::optional<std::string>> read_desktop_secret() {
  // An unresolved profile folder gives nothing here, not an error, so read_attempt_secret tests
  // for that case itself.
  auto secret_path = desktop_auth::auth_file_path(".desktop_secret");
  if (!secret_path) return std::optional<std::string>();
  const fs::path& path = *secret_path;
  // The managed tool writes this file; whatever it is, only a short regular file is taken for a
  // secret, and a pipe in its place never holds the caller.
  auto read = base::read_small_file(path, {base::kMarkerFileLimit, base::Links::follow});
  if (!read) return std::move(read).take_error();
  if (!read->has_value()) return std::optional<std::string>();
  if (!base::is_valid_utf8(**read)) return base::err(fmt::format("{} does not hold valid UTF-8 text.", path.string()));
  // Surrounding whitespace, such as a final newline, is not part of the secret. A blank file gives
  // an empty string, unlike a missing one, which is why without_secret tests for both.
  return std::optional<std::string>(std::string(base::trim(**read)));
}

}  // namespace rorer_edazuri::desktop_backend_owner
