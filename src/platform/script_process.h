#pragma once
// Code the program does not trust, run where it can always be stopped: the bounded engine of
// base/script_sandbox.h in a helper process of its own (brix-script, beside the application's
// executable). The helper caps its own CPU time and address space before it reads any script, and
// every run has a deadline that the parent keeps by killing the helper. So a run ends at its
// deadline whatever the script does, even inside one of the engine's built-in functions, where
// the engine's own time-out is never looked at, and its CPU and memory go with the process.
//
// Scripts reach the host only through the functions named at start; each call comes back to the
// parent, which answers it while the run waits, under the run's deadline.
//
// One ScriptProcess serves one run at a time; the owner serialises runs.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/script_sandbox.h"

namespace rorer_edazuri::platform {

inline constexpr const char* kScriptHelperProgramName = "brix-script";

// The helper program beside this process's executable.
std::filesystem::path script_helper_program();

struct ScriptProcessLimits {
  // The engine's heap and its own time-out for one run (base::ScriptLimits).
  base::ScriptLimits engine;
  // The helper's CPU time over its whole life, and its address space: the operating system ends
  // it beyond them, whatever the parent does.
  std::chrono::seconds cpu_time{120};
  std::size_t address_space_bytes = 256 * 1024 * 1024;
  // The longest frame the parent reads from the helper (a run's answer, a host call).
  std::size_t max_message_bytes = 4 * 1024 * 1024;
};

// Answers a host function called by the script, before `deadline`. Called on the thread that runs
// the script's run.
using ScriptHostCall = std::function<base::Result<base::Json>(
    const std::string& name, const std::vector<std::string>& arguments, std::chrono::steady_clock::time_point deadline)>;

// How a run ended. `failure` is out_of_time also when the helper was killed at the deadline, and
// no_engine when the helper is gone or broke the exchange.
struct ScriptOutcome {
  base::Result<base::Json> value = base::Json(nullptr);
  base::ScriptFailure failure = base::ScriptFailure::none;
};

class ScriptProcess {
 public:
  // Starts the helper with `host_functions` defined for its scripts.
  static base::Result<std::unique_ptr<ScriptProcess>> start(const std::filesystem::path& program,
                                                            const ScriptProcessLimits& limits,
                                                            const std::vector<std::string>& host_functions);
  // Kills the helper and collects it.
  ~ScriptProcess();
  ScriptProcess(const ScriptProcess&) = delete;
  ScriptProcess& operator=(const ScriptProcess&) = delete;

  // Runs `source` (its globals stay for later runs) / calls the global function `name`. When the
  // answer has not come by `deadline` the helper is killed and the run ends out of time.
  ScriptOutcome evaluate(std::string_view source, std::chrono::steady_clock::time_point deadline,
                         const ScriptHostCall& host);
  ScriptOutcome call(std::string_view name, const std::vector<std::string>& arguments,
                     std::chrono::steady_clock::time_point deadline, const ScriptHostCall& host);

  // False once the helper was killed or has gone: it serves no further run.
  bool usable() const;

  struct State;

 private:
  explicit ScriptProcess(std::unique_ptr<State> state);
  ScriptOutcome run(const base::Json& request, std::chrono::steady_clock::time_point deadline,
                    const ScriptHostCall& host);
  std::unique_ptr<State> state_;
};

}  // namespace rorer_edazuri::platform
