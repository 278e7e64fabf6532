#pragma once
// The application handle: what every subsystem holds to reach the running application. Both back
// ends (GTK and headless) implement it. Handles are passed by reference and live as long as the
// application.

#include <functional>
#include <memory>
#include <string_view>

#include "base/json.h"
#include "host/paths.h"
#include "host/state_registry.h"

namespace rorer_edazuri::host {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Events to the front end: to every webview, or to the webview with the given label.
  virtual void emit(std::string_view event, const base::Json& payload) = 0;
  virtual void emit_to(std::string_view webview_label, std::string_view event, const base::Json& payload) = 0;

  // Managed state registered when the application was built.
  virtual StateRegistry& states() = 0;
  template <class T>
  std::shared_ptr<T> try_state() {
    return states().try_get<T>();
  }
  template <class T>
  T& state() {
    return states().get<T>();
  }

  // Runs `task` on the main thread (the event loop's), from any thread.
  virtual void run_on_main_thread(std::function<void()> task) = 0;
  // Runs `task` on the asynchronous runtime / on its blocking pool. Panics in tasks are reported.
  virtual void spawn_task(std::function<void()> task) = 0;
  virtual void spawn_blocking(std::function<void()> task) = 0;

  // Ends the event loop and the process with `code`; restarts the executable with its arguments.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;

  virtual const PathResolver& paths() const = 0;
};

}  // namespace rorer_edazuri::host
