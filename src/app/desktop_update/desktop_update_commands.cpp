#include "app/desktop_update/desktop_update_commands.h"

#include <exception>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "app/backend/windows_job.h"
#include "app/desktop_update/desktop_update_policy.h"
#include "app/desktop_update/desktop_update_state.h"
#include "app/desktop_update/download_progress.h"
#include "app/desktop_update/prepared_bundle.h"
#include "app/desktop_update/updater.h"
#include "app/diagnostics/studio_dir.h"
#include "app/native/native_path_lease.h"
#include "base/crypto.h"
#include "base/minisign.h"
#include "platform/job_supervisor.h"

namespace rorer_edazuri::desktop_update_commands {

namespace fs = std::filesystem;
using namespace desktop_updater;
using host::CommandContext;
using host::CommandResult;

namespace {

base::Error poisoned() { return base::err(std::string(kPoisonedLock)); }

base::Result<std::shared_ptr<DesktopUpdate>> update_state(CommandContext& context) {
  return context.state<DesktopUpdate>("state");
}

// The answer for a newer release: {"currentVersion", "version", "date", "body", "rawJson"}.
base::Result<base::OrderedJson> update_info(const Release& release) {
  auto date = release_date_text(release);
  if (!date) return std::move(date).take_error();
  base::OrderedJson info = base::OrderedJson::object();
  info["currentVersion"] = release.current_version;
  info["version"] = release.version;
  info["date"] = *date ? base::OrderedJson(**date) : base::OrderedJson(nullptr);
  info["body"] = release.notes ? base::OrderedJson(*release.notes) : base::OrderedJson(nullptr);
  info["rawJson"] = release.raw_json;
  return info;
}

// Clears `downloading` when a download call ends without preparing the bundle, however it ends.
class DownloadingFlag {
 public:
  explicit DownloadingFlag(DesktopUpdate& update) : update_(&update) {}
  DownloadingFlag(const DownloadingFlag&) = delete;
  DownloadingFlag& operator=(const DownloadingFlag&) = delete;
  ~DownloadingFlag() {
    if (update_ == nullptr) return;
    auto record = update_->record.lock();
    record->downloading = false;
  }
  void dismiss() { update_ = nullptr; }

 private:
  DesktopUpdate* update_;
};

// The install's own check of the bundle, against the key of the configuration text as compiled in.
base::Status verify_with_configured_key(std::string_view config_text, const Release& release, std::string_view bundle) {
  auto config = base::parse_json(config_text);
  if (!config) return std::move(config).take_error();
  const base::Json* key = &*config;
  for (const char* step : {"plugins", "updater", "pubkey"}) {
    if (!key->is_object() || !key->contains(step)) return base::err("The desktop updater public key is missing.");
    key = &(*key)[step];
  }
  if (!key->is_string()) return base::err("The desktop updater public key is missing.");
  auto key_text = decode_signature_text(key->get<std::string>());
  if (!key_text) return std::move(key_text).take_error();
  auto public_key = base::minisign::parse_public_key(*key_text);
  if (!public_key) return base::err(fmt::format("Invalid updater public key: {}", public_key.error()));
  auto signature_text = decode_signature_text(release.signature);
  if (!signature_text) return std::move(signature_text).take_error();
  auto signature = base::minisign::parse_signature(*signature_text);
  if (!signature) return base::err(fmt::format("Invalid updater signature: {}", signature.error()));
  if (auto verified = base::minisign::verify(*public_key, *signature, base::as_bytes(bundle)); !verified) {
    return base::err(fmt::format("Desktop update signature verification failed: {}", verified.error()));
  }
  return {};
}

// The bodies; declarations() below attaches them to their names.

CommandResult check_desktop_update(CommandContext& context) {
  auto state = update_state(context);
  if (!state) return std::move(state).take_error();
  DesktopUpdate& update = **state;
  auto found = update.updater->check();
  if (!found) return std::move(found).take_error();

  // The files are verified or removed under their own lock; the record only changes briefly.
  std::lock_guard files(update.bundle_files);
  const auto paths = bundle_paths(diagnostics::studio_dir());
  if (!*found) {
    {
      auto record = update.record.lock();
      if (record.was_poisoned()) return poisoned();
      record->release.reset();
      record->bundle_path.reset();
    }
    remove_prepared_bundle(paths.bundle, paths.metadata);
    return host::reply(nullptr);
  }
  const Release& release = **found;
  auto info = update_info(release);
  if (!info) return std::move(info).take_error();
  // A bundle left by an earlier download (of this run or another) counts only if it still verifies
  // for this version; its bytes are not kept.
  const bool adopted = load_prepared_bundle(paths.bundle, paths.metadata, release.version).ok();
  {
    auto record = update.record.lock();
    if (record.was_poisoned()) return poisoned();
    record->release = release;
    if (adopted) {
      record->bundle_path = paths.bundle;
    } else {
      record->bundle_path.reset();
    }
  }
  if (!adopted) remove_prepared_bundle(paths.bundle, paths.metadata);
  return host::reply_ordered(std::move(*info));
}

CommandResult download_desktop_update(CommandContext& context) {
  auto state = update_state(context);
  if (!state) return std::move(state).take_error();
  DesktopUpdate& update = **state;
  Release release;
  {
    auto record = update.record.lock();
    if (record.was_poisoned()) return poisoned();
    if (!record->release) return base::err("No desktop update has been checked.");
    if (record->bundle_path) return host::reply(nullptr);  // already prepared for this release
    if (record->downloading) return base::err("Desktop update download is already running.");
    record->downloading = true;
    release = *record->release;
  }
  DownloadingFlag flag(update);

  host::AppHandle& app = context.app();
  ProgressThrottle throttle;
  DownloadCallbacks callbacks;
  callbacks.piece = [&](std::uint64_t piece, std::optional<std::uint64_t> total) {
    if (!throttle.add(piece, total)) return;
    // Pages read the record with its keys in this order.
    base::OrderedJson progress;
    progress["version"] = release.version;
    progress["downloaded"] = throttle.received();
    progress["total"] = total ? base::OrderedJson(*total) : base::OrderedJson(nullptr);
    app.emit_ordered(kDownloadEvent, progress);
  };
  auto bundle = update.updater->download(release, callbacks);
  if (!bundle) return std::move(bundle).take_error();

  std::lock_guard files(update.bundle_files);
  {
    auto record = update.record.lock();
    if (record.was_poisoned()) return poisoned();
    // A check during the fetch found nothing newer, or another release: these bytes are stale.
    if (!record->release || record->release->version != release.version) return host::reply(nullptr);
  }
  const auto paths = bundle_paths(diagnostics::studio_dir());
  remove_prepared_bundle(paths.bundle, paths.metadata);
  if (auto written = write_file_atomic(paths.bundle, *bundle); !written) return std::move(written).take_error();
  const PreparedBundle prepared{release.version, bundle->size(), native_path_lease::hex_lower(base::sha256(*bundle))};
  const std::string metadata = prepared_bundle_text(prepared);
  if (auto written = write_file_atomic(paths.metadata, base::as_bytes(metadata)); !written) {
    remove_prepared_bundle(paths.bundle, paths.metadata);
    return std::move(written).take_error();
  }
  auto record = update.record.lock();
  if (record.was_poisoned()) return poisoned();
  if (!record->release || record->release->version != release.version) {
    record.unlock();
    remove_prepared_bundle(paths.bundle, paths.metadata);
    return host::reply(nullptr);
  }
  // The flag clears in the same hold that sets the path, so no reader sees neither.
  record->bundle_path = paths.bundle;
  record->downloading = false;
  flag.dismiss();
  return host::reply(nullptr);
}

CommandResult install_desktop_update(CommandContext& context) {
  auto state = update_state(context);
  if (!state) return std::move(state).take_error();
  DesktopUpdate& update = **state;
  Release release;
  fs::path bundle_path;
  {
    auto record = update.record.lock();
    if (record.was_poisoned()) return poisoned();
    if (!record->release) return base::err("No desktop update has been checked.");
    release = *record->release;
    // The attempt consumes the prepared bundle, whatever its outcome.
    auto taken = std::exchange(record->bundle_path, std::nullopt);
    if (!taken) return base::err("Desktop update has not been downloaded.");
    bundle_path = *taken;
  }
  const fs::path metadata = bundle_paths(diagnostics::studio_dir()).metadata;
  std::string bundle;
  {
    std::lock_guard files(update.bundle_files);
    auto loaded = load_prepared_bundle(bundle_path, metadata, release.version);
    if (!loaded) {
      remove_prepared_bundle(bundle_path, metadata);
      return base::err(fmt::format("Prepared update is invalid: {}", loaded.error()));
    }
    if (auto verified = verify_with_configured_key(update.updater->settings().config_text, release, *loaded);
        !verified) {
      remove_prepared_bundle(bundle_path, metadata);
      return std::move(verified).take_error();
    }
    bundle = std::move(*loaded);
  }

  // The command runs on the blocking pool, which the installation's wait on the installer's start
  // may hold.
  base::Result<HandOver> outcome = base::err("");
  try {
    outcome = update.updater->install(context.app(), release, base::as_bytes(bundle));
  } catch (const std::exception& e) {
    // The files stay: nothing is known about how far the installation got.
    return base::err(fmt::format("Desktop installer task failed: {}", e.what()));
  }
  // Once the installer runs the application is on its way out; the answer reaches nobody.
  if (outcome) return host::reply(nullptr);
  {
    std::lock_guard files(update.bundle_files);
    remove_prepared_bundle(bundle_path, metadata);
  }
  return std::move(outcome).take_error();
}

CommandResult desktop_update_bundle_status(CommandContext& context) {
  auto state = update_state(context);
  if (!state) return std::move(state).take_error();
  std::optional<std::string> version;
  std::optional<fs::path> path;
  bool downloading = false;
  {
    auto record = (*state)->record.lock();
    if (record.was_poisoned()) return poisoned();
    if (record->release) version = record->release->version;
    path = record->bundle_path;
    downloading = record->downloading;
  }
  std::error_code ec;
  const bool downloaded = path && fs::is_regular_file(*path, ec);
  base::OrderedJson status = base::OrderedJson::object();
  status["version"] = version ? base::OrderedJson(*version) : base::OrderedJson(nullptr);
  status["downloaded"] = downloaded;
  status["downloading"] = downloading;
  return host::reply_ordered(std::move(status));
}

CommandResult desktop_update_policy(CommandContext& context) {
  auto state = update_state(context);
  if (!state) return std::move(state).take_error();
  return host::reply_ordered(desktop_update_policy::update_policy((*state)->updater->settings().endpoint));
}

CommandResult check_desktop_manual_update(CommandContext&) {
  // Updates are offered in the application; the manual check never consults the feed.
  return host::reply(nullptr);
}

CommandResult desktop_update_cleanup_armed(CommandContext&) {
  if (!platform::installed_job_supervisor()) return host::reply(true);
  auto armed = windows_job::kill_on_close_armed();
  if (!armed) return std::move(armed).take_error();
  return host::reply(*armed);
}

CommandResult resume_desktop_update_cleanup(CommandContext& context) {
  auto state = update_state(context);
  if (!state) return std::move(state).take_error();
  // Processes started from now on are stopped again at the next quit.
  if (const auto& reset = (*state)->updater->hooks().reset_shutdown_guard) reset();
  if (!platform::installed_job_supervisor()) return host::reply(nullptr);
  if (auto rearmed = windows_job::rearm_job_cleanup(); !rearmed) return std::move(rearmed).take_error();
  return host::reply(nullptr);
}

}  // namespace

host::CommandDeclarations declarations() {
  using namespace host::declaring;
  // The update host, the hashing of a whole bundle and the installer's start all wait.
  return {
      command("check_desktop_update", kBlocking, check_desktop_update).answers("DesktopUpdateInfo | null"),
      command("download_desktop_update", kBlocking, download_desktop_update),
      command("install_desktop_update", kBlocking, install_desktop_update),
      command("desktop_update_bundle_status", kSync, desktop_update_bundle_status)
          .answers("{ downloaded: boolean; version?: string | null }"),
      command("desktop_update_policy", kSync, desktop_update_policy).answers("UpdatePolicy"),
      command("check_desktop_manual_update", kAsync, check_desktop_manual_update).answers("DesktopUpdateInfo | null"),
      command("desktop_update_cleanup_armed", kAsync, desktop_update_cleanup_armed),
      command("resume_desktop_update_cleanup", kAsync, resume_desktop_update_cleanup),
  };
}

}  // namespace rorer_edazuri::desktop_update_commands
