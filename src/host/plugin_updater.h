#pragma once
// The updater plugin: pages check for a new release of the application, download it and install it
// ("plugin:updater|check", "|download", "|install", "|download_and_install"). The plugin is the
// page-facing half; the feed, the signature check and the hand-over to the installer are the
// application's, given to the plugin as an UpdaterService.
//
//   check                -> null, or {rid, currentVersion, version, date, body, rawJson}
//   download {rid}       -> null once the bundle is downloaded and verified; the resource keeps it
//   install {rid}        -> null once the installer took over (a downloaded update only; the
//                           application is then on its way out)
//   download_and_install {rid}
// Download progress reaches the calling webview as "updater://download" events:
// {event: "Started", data: {contentLength}}, {event: "Progress", data: {chunkLength}},
// {event: "Finished"}. Every step waits on the network or the installer, so each runs on the
// blocking pool.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "host/plugin.h"
#include "host/resources.h"

namespace rorer_edazuri::host {

inline constexpr std::string_view kUpdaterDownloadEvent = "updater://download";

// The service's own record of a release, carried along with what pages are told about it.
class UpdateRelease {
 public:
  virtual ~UpdateRelease() = default;
};

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  base::OrderedJson raw_json = base::OrderedJson::object();
  std::shared_ptr<const UpdateRelease> release;
};

struct DownloadProgress {
  // Called once with the total size when known, then once per chunk with its size.
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> chunk;
};

class UpdaterService {
 public:
  virtual ~UpdaterService() = default;
  // Nothing when the running version is current.
  virtual base::Result<std::optional<UpdateInfo>> check() = 0;
  // The update's bundle, downloaded and verified.
  virtual base::Result<std::vector<std::uint8_t>> download(const UpdateInfo& update, const DownloadProgress& progress) = 0;
  // Verifies the bundle again and hands it to the installer; success means the application is ending.
  // The bundle stays with its caller, so that after a failed hand-over a retry still has it.
  virtual base::Status install(AppHandle& app, const UpdateInfo& update, std::span<const std::uint8_t> bundle) = 0;
};

// An update a page was told about, and whether its bundle is downloaded.
class UpdateResource final : public Resource {
 public:
  explicit UpdateResource(UpdateInfo info) : info(std::move(info)) {}
  std::string kind() const override { return "update"; }
  const UpdateInfo info;
  std::atomic<bool> downloaded{false};
  std::atomic<bool> busy{false};
  // The downloaded bundle; touched only by the one step that holds `busy`.
  std::vector<std::uint8_t> bundle;
};

Plugin make_updater_plugin(std::shared_ptr<UpdaterService> service);

}  // namespace rorer_edazuri::host
