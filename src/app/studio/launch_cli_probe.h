#pragma once
// The launch-time probe of the managed install: run once per start on the thread
// "launch-cli-probe", its record kept in a process-wide slot for the managed-environment
// preflight to reuse instead of probing again.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "base/sync.h"

namespace rorer_edazuri::preflight::managed {

inline constexpr std::string_view kLogTarget = "rorer_edazuri::preflight::managed";

struct LaunchCliProbeResults {
  bool finished = false;
  std::filesystem::path studio_home;
  // Whether the managed environment's command-line tool was found.
  bool cli_present = false;
};

// The shared record: initial (no probe run) until the probe thread fills it.
struct LaunchCliProbes {
  base::Mutex<LaunchCliProbeResults> results;
};

// The process-wide slot, guarded by its own lock.
std::shared_ptr<LaunchCliProbes> launch_cli_probes();
void store_launch_cli_probes(std::shared_ptr<LaunchCliProbes> record);

// The body of "launch-cli-probe".
void run_launch_cli_probe(std::shared_ptr<LaunchCliProbes> record);

}  // namespace rorer_edazuri::preflight::managed
