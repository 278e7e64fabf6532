#pragma once
// Which proxies the automatic configuration names for one URL, asked of the proxy-resolution
// service (pac_service.h) the way the system's own clients ask it: one request per resolution with
// a context value of its own, and a configuration whose script could not be downloaded or
// discovered left alone for kPacSkipPeriod.
//
// Nothing waits for an answer: a resolution hands over a callback, which gets the routes when the
// service's status callback reports the request complete, or nothing when it reports an error or
// when kPacWaitLimit passes first (a task on the resolutions' timer). Whichever comes first
// answers; the later one finds the resolution gone.
//
// One PacResolution serves the whole proxy: it opens the service once and keeps the resolutions
// waiting for their callback and the one configuration to skip.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/browser_net/pac/pac_service.h"
#include "app/browser_net/proxy/proxy_route.h"
#include "base/delayed_tasks.h"

namespace rorer_edazuri::browser_proxy::pac::winhttp {

// The text conversions of the service, which takes NUL-terminated UTF-16.
using service::from_wide;
using service::to_wide;

// The settings a resolution ran with. Two keys are equal when the flags are and the URL texts
// are identical byte for byte (two absent URLs are identical).
struct PacConfigKey {
  bool auto_detect = false;
  std::optional<std::string> auto_config_url;
  friend bool operator==(const PacConfigKey&, const PacConfigKey&) = default;
};

// The routes of a result's entries in their order: DIRECT entries go direct, the others through
// the proxy they name where the shell can speak its kind (route_for_pac_entry); the rest are passed
// over. A result without entries is one direct route; one whose entries were all passed over is no
// route at all, and the request fails. Past kPacMaxRoutes routes the rest are left out.
std::vector<ProxyRoute> routes_from_proxy_result(const service::ProxyResult& result);

// The request options for a configuration: detection (by DHCP and by name) when it is on, the
// script URL when there is one, and the automatic logon flag the system's clients set.
service::AutoProxyOptions auto_proxy_options(const PacConfigKey& key);

// The routes of a resolution, or nothing: it failed, was skipped, or took longer than
// kPacWaitLimit. Called once, on a thread of the service or of the timer.
using RoutesCallback = std::function<void(std::optional<std::vector<ProxyRoute>>)>;

class PacResolution {
 public:
  explicit PacResolution(service::ServiceSeams seams);
  ~PacResolution();
  PacResolution(const PacResolution&) = delete;
  PacResolution& operator=(const PacResolution&) = delete;

  // Starts resolving `url` (as the handler prepares it) and returns the request's number; `done`
  // gets the answer.
  std::uint64_t resolve_proxy_for_url(const std::string& url, const std::optional<std::string>& auto_config_url,
                                      bool auto_detect, RoutesCallback done);
  // The caller no longer waits for request `request`: its `done` is not called, and a run of the
  // script not yet started for it never starts. Nothing when it was answered already.
  void let_go(std::uint64_t request);
  // Ends the resolution for good, as the proxy's end does (and its own destruction): the service
  // is closed (no script engine starts any more), resolutions still waiting are answered with
  // none, and later ones at once with none. An answer being given meanwhile is given before this
  // returns; none comes after.
  void close();

  // The service's session, opened on first use and never again after that, whether it opened or not.
  service::Session* winhttp_handle();

  // The configuration the user's settings name now (none: no automatic configuration). When it
  // differs from the last one named, the scripts found for that one are dropped with their engines.
  // Each resolution names its own.
  void note_configuration(const std::optional<PacConfigKey>& key);

  // The resolutions waiting for their callback and the skip slot. Shared with the status callback
  // and the timer, which may run after this object is gone.
  struct Waiters;

 private:
  service::ServiceSeams seams_;
  std::once_flag open_once_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<service::Session> handle_;
  std::atomic<std::uint64_t> counter_{1};  // 0 numbers a request answered at once
  std::mutex configured_mutex_;
  std::optional<PacConfigKey> configured_;
  std::shared_ptr<Waiters> waiters_;
  std::shared_ptr<base::DelayedTasks> timer_;
};

// The status callback: hands a completion (code 0) or a request error's code to the resolution
// waiting with that context value, if one still is.
void status_callback(const std::shared_ptr<PacResolution::Waiters>& waiters, std::uint64_t context,
                     std::uint32_t status, const service::AsyncResult* info);

}  // namespace rorer_edazuri::browser_proxy::pac::winhttp
