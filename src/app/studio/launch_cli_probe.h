#pragma once
// The launch-time probe of the managed install. Right after start-up the thread
// "launch-cli-probe" inspects the install, consults the capability cache and starts the "-h" probe
// (and the capability probe when the cache cannot answer) on the shared runtime. What it started
// is handed, through a one-shot channel, to the first managed preflight of the run, which reuses
// results that are already on their way instead of starting the tool again. Only that first
// preflight takes the channel out of the slot; every later one probes by itself.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>

#include "app/studio/install_fingerprint.h"
#include "app/studio/managed_probes.h"
#include "base/sync.h"
#include "base/thread.h"

namespace rorer_edazuri::preflight::managed {

struct LaunchProbe {
  // The fingerprint taken at launch; present only when the capability probe was started.
  std::optional<ManagedInstallFingerprint> fingerprint;
  // The capability outcome, delivered once both launch probes have ended; present with the
  // fingerprint.
  std::optional<std::shared_future<DesktopCapabilityProbe>> capabilities;
  std::filesystem::path bin;
  // The age of the launch results is measured from here.
  std::chrono::steady_clock::time_point started;
  // The "-h" probe's outcome; a probe that never ran leaves the future broken.
  std::shared_future<CliProbeOutcome> cli_task;
};

// Carries the launch results, or nothing when there is nothing to reuse (no install, or no
// managed context).
using LaunchProbeSender = std::promise<std::optional<LaunchProbe>>;
using LaunchProbeReceiver = std::future<std::optional<LaunchProbe>>;

// Managed value: the receiving end, until the first managed preflight takes it out.
struct LaunchProbeSlot {
  base::Mutex<std::optional<LaunchProbeReceiver>> receiver;
};

// Runs a piece of work on the shared runtime (the blocking pool: the probes wait on children).
using TaskSpawner = base::TaskSpawner;

// The body of "launch-cli-probe": sends once and ends; the probes go on on the runtime.
void run_launch_cli_probe(LaunchProbeSender sender, const TaskSpawner& spawn);

// Set-up's part: a fresh channel whose receiver replaces the slot's, and the probe's body with the
// sender on the runtime. Work the runtime never runs drops its sender, which the preflight sees as
// a closed channel.
void start_launch_cli_probe(LaunchProbeSlot& slot, TaskSpawner spawn);

// Takes the receiver out of the slot; nothing for every call after the first.
std::optional<LaunchProbeReceiver> take_launch_receiver(LaunchProbeSlot& slot);

}  // namespace rorer_edazuri::preflight::managed
