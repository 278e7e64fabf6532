#pragma once
// The application held weakly, for work that may be delivered after the application has ended: a
// page script's answer that the engine hands over on a later turn of the loop, a timer's task.
// Such work keeps weak_handle(app) instead of a reference to the application, locks it when it
// runs and goes on only if that succeeds. The application's end lets go of its own share first
// and then waits for the shares locked before it, so a holder keeps its share briefly and never
// waits on the main thread meanwhile.

#include <future>
#include <memory>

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
  // waited for. Later calls do nothing.
  void end();

 private:
  std::promise<void> released_;
  // A share that owns nothing: its last copy fulfils `released_`.
  std::shared_ptr<AppHandle> alive_;
  const std::weak_ptr<AppHandle> weak_;
  bool ended_ = false;
};

// The application's weak handle; one that never locks when the application registered none.
std::weak_ptr<AppHandle> weak_handle(AppHandle& app);

}  // namespace rorer_edazuri::host
