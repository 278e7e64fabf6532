/*
 * Builds the plugin whose commands let a page look for an update, fetch its bundle and start the
 * installer. A check that finds one stores an UpdateResource and answers with its rid; the other
 * three commands, all made by update_step, look that resource up again and work on it. Its bundle
 * and flags carry the result of a download over to a later install. With a null service the
 * commands still exist, but each call is refused.
 */
#include "host/plugin_updater.h"

#include "host/app_handle.h"
#include "host/plugin_call.h"

namespace rorer_edazuri::host {

using base::Json;

namespace {

constexpr const char* kNoUpdater = "This build cannot update itself; install new versions from the release page.";

// Runs the download and reports its progress to `webview`.
base::Status download_with_events(AppHandle& app, UpdaterService& service, UpdateResource& update,
                                  const std::string& webview) {
  // The callbacks hold references to app and webview, so they may be called only while this
  // function runs. An unknown length is sent as null, not as 0.
  DownloadProgress progress;
  progress.started = [&](std::optional<std::uint64_t> length) {
    app.emit_to(webview, kUpdaterDownloadEvent,
                Json{{"event", "Started"}, {"data", {{"contentLength", length ? Json(*length) : Json(nullptr)}}}});
  };
  progress.chunk = [&](std::uint64_t chunk) {
    app.emit_to(webview, kUpdaterDownloadEvent, Json{{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
  };
  auto bundle = service.download(update.info, progress);
  if (!bundle) return std::move(bundle).take_error();
  update.bundle = std::move(*bundle);
  update.downloaded = true;
  app.emit_to(webview, kUpdaterDownloadEvent, Json{{"event", "Finished"}});
  return {};
}

// One step on an update resource, off the main thread; a second step while one runs is refused,
// so two downloads never write the same bundle.
PluginCommand update_step(std::shared_ptr<UpdaterService> service, bool download, bool install) {
  return [service, download, install](PluginCall& call) {
    if (!service) return (void)call.call.responder.reject(kNoUpdater);
    auto update = take_resource<UpdateResource>(call, "rid", "update");
    if (!update) return;
    if (update->busy.exchange(true)) {
      return (void)call.call.responder.reject("This update is already being downloaded or installed.");
    }
    // The claim on busy comes first, so no other step can change downloaded between this test and
    // the job. A refusal after the claim has to release it, or the update would stay locked.
    if (!download && install && !update->downloaded) {
      update->busy = false;
      return (void)call.call.responder.reject("Download the update before installing it.");
    }
    // The job can outlive the call, so it copies the responder and the label and shares the
    // resource; app is held by reference and must outlive the job.
    call.app.spawn_blocking([&app = call.app, service, update, download, install, responder = call.call.responder,
                             webview = call.call.caller.webview_label] {
      base::Status status;
      if (download) status = download_with_events(app, *service, *update, webview);
      if (status && install) status = service->install(app, update->info, update->bundle);
      // Released before the answer, so a page that installs as soon as its download resolves is
      // not refused as busy.
      update->busy = false;
      if (!status) return (void)responder.reject(status.error());
      responder.resolve(nullptr);
    });
  };
}

}  // namespace

Plugin make_updater_plugin(std::shared_ptr<UpdaterService> service) {
  Plugin plugin;
  plugin.name = "updater";
  plugin.setup = ensure_resource_table;
  plugin.commands["check"] = [service](PluginCall& call) {
    if (!service) return (void)call.call.responder.reject(kNoUpdater);
    call.app.spawn_blocking([&app = call.app, service, responder = call.call.responder] {
      auto found = service->check();
      if (!found) return (void)responder.reject(found.error());
      if (!*found) return (void)responder.resolve(nullptr);
      const UpdateInfo& info = **found;
      // Each check that finds an update adds another resource, with its own rid, flags and bundle.
      auto rid = resource_table(app).add(std::make_shared<UpdateResource>(info));
      base::OrderedJson answer = base::OrderedJson::object();
      answer["rid"] = rid;
      answer["currentVersion"] = info.current_version;
      answer["version"] = info.version;
      answer["date"] = info.date ? base::OrderedJson(*info.date) : base::OrderedJson(nullptr);
      answer["body"] = info.body ? base::OrderedJson(*info.body) : base::OrderedJson(nullptr);
      answer["rawJson"] = info.raw_json;
      responder.send(IpcAnswer::ordered_json(answer));
    });
  };
  plugin.commands["download"] = update_step(service, true, false);
  plugin.commands["install"] = update_step(service, false, true);
  plugin.commands["download_and_install"] = update_step(service, true, true);
  for (const auto& [name, command] : plugin.commands) plugin.manifest.commands.push_back(name);
  plugin.manifest.default_set = plugin.manifest.commands;
  return plugin;
}

}  // namespace rorer_edazuri::host
