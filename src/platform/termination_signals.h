#pragma once
// Requests from outside to end this process: Ctrl+C in a terminal, a plain `kill` and a closed
// terminal (SIGINT, SIGTERM and SIGHUP). While a watcher is installed they do not end the process
// on the spot; each one is handed to a thread of the watcher's, which runs the caller's handler.
// The first request turns the default action back on, so a second one ends the process even when
// the handler's way out hangs.

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace rorer_edazuri::platform {

class TerminationSignalWatcher {
 public:
  // The handler gets the signal's name ("Interrupt", "Terminated", "Hangup").
  using Handler = std::function<void(const std::string& signal_name)>;

  // Catches the signals from now on; one that comes before start() waits until then. An error
  // (the system's words) when the watcher cannot be made: the signals keep their default action.
  static base::Result<std::unique_ptr<TerminationSignalWatcher>> install();
  // Starts the thread "termination-signals" that runs `handler` for each signal caught. When the
  // thread cannot start the signals get their default action back, and the error says why.
  base::Status start(Handler handler);
  // Restores the default actions, then ends and joins the thread.
  ~TerminationSignalWatcher();

  TerminationSignalWatcher(const TerminationSignalWatcher&) = delete;
  TerminationSignalWatcher& operator=(const TerminationSignalWatcher&) = delete;

  struct State;

 private:
  explicit TerminationSignalWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace rorer_edazuri::platform
