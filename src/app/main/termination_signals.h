#pragma once
// Ctrl+C in a terminal, a plain `kill` and a closed terminal end the shell the way the tray's quit
// does once the user has confirmed: through the application's exit, so the exit event stops the
// backend and every other owned process. Without this, the default action of those signals would
// end the process on the spot and leave its children running.
//
// The handler only writes the signal's number to a pipe (all it may safely do); a watcher thread
// reads it and asks the application to exit. A second signal while the exit is under way gets the
// default action, so a stuck shutdown can still be ended from the terminal.

#include <memory>

#include "host/app_handle.h"

namespace rorer_edazuri::main {

class TerminationSignals {
 public:
  // Installs the handlers for SIGINT, SIGTERM and SIGHUP, early in start-up: a signal that comes
  // before the application exists waits in the pipe until `attach`. Nothing when the pipe cannot
  // be made: the signals keep their default action.
  static std::unique_ptr<TerminationSignals> install();
  // Starts the watcher that ends `app`, which must outlive this object.
  void attach(host::AppHandle& app);
  // Restores the default actions and ends the watcher.
  ~TerminationSignals();

  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  struct State;

 private:
  explicit TerminationSignals(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace rorer_edazuri::main
