#pragma once
// The application held weakly, for work that may be delivered after the application has ended: a
// page script's answer that the engine hands over on a later turn of the loop, a timer's task.
// Such work keeps weak_handle(app) instead of a reference to the application, locks it when it
// runs and goes on only if that succeeds. The application's end lets go of its own share first
// and then waits for the shares locked before it, so a holder keeps its share briefly and never
// waits on the main thread meanwhile.
//
// A managed state with threads of its own that call into the application (its pools) asks to be
// stopped at the end too, after the shares and before the pools: at_app_end.

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "host/app_handle.h"

namespace rorer_edazuri::host {

// Managed state that every application registers for itself.
class AppLifetime {
 public:
  explicit AppLifetime(AppHandle& app);
  ~AppLifetime();
  AppLifetime(const AppLifetime&) = delete;
  AppLifetime& operator=(const AppLifetime&) = delete;

  std::weak_ptr<AppHandle> handle() const { return weak_; }
  // The application begins to end: no handle locks from here on, and the ones locked before are
  // waited for; then the stops asked for run, the last asked first. Later calls do nothing.
  void end();
  // Runs `stop` at the end, before the application's pools go; at once when it has ended already.
  void at_end(std::function<void()> stop);

 private:
  std::mutex stops_mutex_;
  std::vector<std::function<void()>> stops_;
  bool stopped_ = false;  // under stops_mutex_: the stops have run
  std::promise<void> released_;
  // A share that owns nothing: its last copy fulfils `released_`.
  std::shared_ptr<AppHandle> alive_;
  const std::weak_ptr<AppHandle> weak_;
  bool ended_ = false;
};

// The application's weak handle; one that never locks when the application registered none.
std::weak_ptr<AppHandle> weak_handle(AppHandle& app);
// at_end of the application's lifetime; nothing when it registered none.
void at_app_end(AppHandle& app, std::function<void()> stop);

}  // namespace rorer_edazuri::host
