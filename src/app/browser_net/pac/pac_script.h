#pragma once
// A downloaded proxy configuration script, ready to run: the helper functions and the script
// loaded into engine processes (platform/script_process.h) that are started as runs need them, one
// run per engine at a time, so that runs of one script go side by side and one that waits for a
// lookup holds up no other; with the lookups its runs asked for kept for them all.
//
// Every run ends at kPacScriptRunLimit, the time of its lookups included: the engine stops the
// script, or its process is killed kPacScriptStopGrace later. A script that overran a limit is
// marked; its engines are ended and it runs no more.
//
// An engine left idle for kPacIdleEngine is ended (on the host's timer): a script that is no longer
// asked, because its URL is no longer configured or the automatic configuration is off, keeps no
// process and no pipe in the shell.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/browser_net/pac/pac_lookups.h"
#include "base/closing_gate.h"
#include "base/delayed_tasks.h"
#include "base/result.h"

#include "platform/script_process.h"

namespace rorer_edazuri::browser_proxy::pac {

// What a script may take: its engine program, the resolver its lookups go to, the timer that
// ends its idle engines (none: they stay until the script goes), and the gate its engines start
// through (none: they always may). Once that gate is closed no engine of the script starts, and
// one that finishes a run ends instead of waiting for the next.
struct PacScriptHost {
  std::filesystem::path engine_program;
  AsyncLookup lookup;
  std::shared_ptr<base::DelayedTasks> timer;
  std::shared_ptr<base::ClosingGate> engine_starts;
};

// Made with std::make_shared: the timer's tasks hold the script weakly.
class PacScript : public std::enable_shared_from_this<PacScript> {
 public:
  PacScript(std::string text, PacScriptHost host);
  ~PacScript();
  PacScript(const PacScript&) = delete;
  PacScript& operator=(const PacScript&) = delete;

  struct Run {
    // The text FindProxyForURL answered; an error when the script failed.
    base::Result<std::string> answer = std::string();
    // The run hit the time or memory limit.
    bool overran = false;
  };

  // Loads the script into its first engine and checks that it defines FindProxyForURL.
  Run load();
  // FindProxyForURL(url, host) in an idle engine, or a new one.
  Run find_proxy_for_url(const std::string& url, const std::string& host);

  const std::string& text() const { return text_; }
  bool overran() const;
  // Engine processes alive now.
  std::size_t engines() const;

 private:
  struct Engine;
  // An idle engine, or a newly loaded one; nothing (with the failure in `run`) when none can be had.
  std::unique_ptr<Engine> take_engine(Run& run);
  void give_back(std::unique_ptr<Engine> engine);
  std::unique_ptr<Engine> start_engine(Run& run);
  void mark_overran();
  // Under `mutex_`: asks the timer to look at the idle engines once the oldest has been idle for
  // kPacIdleEngine, unless it is asked already.
  void schedule_idle_end();
  // Ends the engines idle for kPacIdleEngine and looks again later for the rest.
  void end_idle_engines();
  // dnsResolve, isResolvable and myIpAddress, through the script's lookups.
  platform::ScriptHostCall host_functions();

  const std::string text_;
  PacScriptHost host_;
  PacLookups lookups_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Engine>> idle_;
  std::size_t running_ = 0;
  bool overran_ = false;
  bool idle_end_scheduled_ = false;
};

}  // namespace rorer_edazuri::browser_proxy::pac
