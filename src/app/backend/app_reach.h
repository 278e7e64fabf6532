#pragma once
// How the backend's own threads reach the application. The output readers, the start watchdog and
// the pauses of the port validation are not joined: a reader ends only when its backend's pipe
// closes, which may be after the application has gone. They reach the application only through
// here, and the application's way out cuts them off first, so a late line is dropped instead of
// being delivered to an application that no longer exists.

#include <mutex>
#include <shared_mutex>

namespace rorer_edazuri::host {
class AppHandle;
}

namespace rorer_edazuri::process {

class AppReach {
 public:
  // Runs `use` with `app` while the application is still there; false when it did not run.
  template <class Use>
  bool use(host::AppHandle* app, Use&& use) {
    std::shared_lock lock(mutex_);
    if (gone_ || app == nullptr) return false;
    use(*app);
    return true;
  }

  // Called on the application's way out: waits for the uses in flight and refuses every later one.
  void application_gone() {
    std::unique_lock lock(mutex_);
    gone_ = true;
  }

 private:
  std::shared_mutex mutex_;
  bool gone_ = false;
};

}  // namespace rorer_edazuri::process
