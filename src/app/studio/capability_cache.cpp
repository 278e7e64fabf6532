#include "app/studio/capability_cache.h"

#include "app/studio/capability_gate.h"
#include "app/studio_home/studio_home.h"
#include "base/fs.h"
#include "base/log.h"
#include "platform/file_facts.h"
#include "platform/known_folders.h"

namespace rorer_edazuri::preflight::managed {

namespace fs = std::filesystem;

namespace {

// A record is a few hundred bytes; a larger file is not one of ours.
constexpr std::size_t kMaxCacheBytes = 256 * 1024;

// The members read from a file: the format constants, the fingerprint the record was written
// for (its optional members nothing when missing or null) and the capability.
struct CacheRecord {
  std::uint64_t schema = 0;
  std::uint64_t protocol = 0;
  std::uint64_t manageability = 0;
  ManagedInstallFingerprint key;
  DesktopCapability capability;
};

base::Result<std::uint64_t> require_u16(const base::Json& object, std::string_view key) {
  auto value = base::require_u64(object, key);
  if (!value) return value;
  if (*value > 0xffff) return base::err(std::string(key) + " is out of range.");
  return value;
}

base::Result<CacheRecord> read_record(std::string_view text) {
  auto document = base::parse_json_strict(text);
  if (!document) return std::move(document).take_error();
  if (!document->is_object()) return base::err("The capability cache is not a JSON object.");
  const base::Json& o = *document;
  CacheRecord r;
  auto schema = require_u16(o, "schema");
  auto bin_path = base::require_string(o, "bin_path");
  auto bin_size = base::require_u64(o, "bin_size");
  auto bin_mtime = base::require_u64(o, "bin_mtime_ms");
  auto root_id = base::optional_string(o, "studio_root_id");
  auto marker_path = base::optional_string(o, "marker_path");
  auto marker_size = base::optional_u64(o, "marker_size");
  auto marker_digest = base::optional_u64(o, "marker_mtime_ms");
  auto llama = base::optional_string(o, "llama_runtime");
  auto protocol = require_u16(o, "desktop_protocol_version");
  auto manageability = require_u16(o, "desktop_manageability_version");
  if (!schema || !bin_path || !bin_size || !bin_mtime || !root_id || !marker_path || !marker_size || !marker_digest ||
      !llama || !protocol || !manageability) {
    return base::err("The capability cache lacks a member or has one of the wrong type.");
  }
  auto capability = o.find("capability");
  if (capability == o.end()) return base::err("The capability cache has no capability.");
  auto read = read_desktop_capability(*capability);
  if (!read) return std::move(read).take_error();
  r.schema = *schema;
  r.key.bin_path = std::move(*bin_path);
  r.key.bin_size = *bin_size;
  r.key.bin_mtime_ms = *bin_mtime;
  r.key.studio_root_id = std::move(*root_id);
  r.key.marker_path = std::move(*marker_path);
  r.key.marker_size = *marker_size;
  r.key.marker_mtime_ms = *marker_digest;
  r.key.llama_runtime = std::move(*llama);
  r.protocol = *protocol;
  r.manageability = *manageability;
  r.capability = std::move(*read);
  return r;
}

template <class T>
base::OrderedJson optional_json(const std::optional<T>& value) {
  return value ? base::OrderedJson(*value) : base::OrderedJson(nullptr);
}

bool answers_without_runtime(const DesktopCapability& capability) {
  return !capability.llama_runtime_ok && (capability.llama_runtime_reason == "llama_runtime_not_managed" ||
                                          capability.llama_runtime_reason == "llama_runtime_probe_failed");
}

}  // namespace

std::optional<fs::path> capability_cache_path() {
  auto profile = platform::profile_dir();
  if (!profile) return std::nullopt;
  return studio_home::effective_studio_home(*profile) / kCapabilityCacheFile;
}

base::OrderedJson capability_cache_record(const ManagedInstallFingerprint& f, const DesktopCapability& capability) {
  base::OrderedJson out = base::OrderedJson::object();
  out["schema"] = kCapabilityCacheSchema;
  out["bin_path"] = f.bin_path;
  out["bin_size"] = f.bin_size;
  out["bin_mtime_ms"] = f.bin_mtime_ms;
  out["studio_root_id"] = optional_json(f.studio_root_id);
  out["marker_path"] = optional_json(f.marker_path);
  out["marker_size"] = optional_json(f.marker_size);
  out["marker_mtime_ms"] = optional_json(f.marker_mtime_ms);
  out["llama_runtime"] = optional_json(f.llama_runtime);
  out["desktop_protocol_version"] = kCachedProtocolVersion;
  out["desktop_manageability_version"] = kCachedManageabilityVersion;
  out["capability"] = desktop_capability_json(capability);
  return out;
}

std::optional<DesktopCapability> read_capability_cache(std::string_view text, const ManagedInstallFingerprint& f) {
  auto record = read_record(text);
  if (!record) return std::nullopt;
  const CacheRecord& r = *record;
  if (r.schema != kCapabilityCacheSchema || r.protocol != kCachedProtocolVersion ||
      r.manageability != kCachedManageabilityVersion) {
    return std::nullopt;
  }
  // The install must be the one the record was written for, member by member.
  if (r.key != f) return std::nullopt;
  if (!is_capability_current(fs::path(f.bin_path), r.capability)) return std::nullopt;
  return r.capability;
}

std::optional<DesktopCapability> load_capability_cache(const ManagedInstallFingerprint& fingerprint) {
  auto path = capability_cache_path();
  if (!path) return std::nullopt;
  auto text = platform::read_small_file(*path, kMaxCacheBytes);
  if (!text) return std::nullopt;
  return read_capability_cache(*text, fingerprint);
}

void write_capability_cache(const ManagedInstallFingerprint& fingerprint, const DesktopCapability& capability) {
  if (answers_without_runtime(capability)) return;
  auto path = capability_cache_path();
  if (!path) return;
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return;
  std::string text = base::dump_json_pretty(capability_cache_record(fingerprint, capability));
  // Through a temporary file renamed over the old one: a reader sees the old record or the new one.
  // Not flushed to the disk first: the record is only a cache written in the middle of a preflight,
  // where one flush on a busy disk can cost more than the probe it saves, and a record a power
  // loss leaves torn reads as a miss.
  base::AtomicWriteOptions options;
  options.sync = false;
  if (auto written = base::atomic_write(*path, text, options); !written) {
    log::warn(kLogTarget, "Managed preflight: could not write capability cache: {}", written.error());
  }
}

}  // namespace rorer_edazuri::preflight::managed
