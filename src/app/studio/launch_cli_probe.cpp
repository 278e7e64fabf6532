#include "app/studio/launch_cli_probe.h"

#include "app/backend/child_environment.h"
#include "app/backend/managed_executable.h"
#include "app/studio/capability_cache.h"
#include "base/log.h"

namespace rorer_edazuri::preflight::managed {

namespace {

const std::vector<std::string> kHelpArgs = {"-h"};

// Runs `work` on the runtime and hands its result over through a shared future; work that never
// runs leaves the future broken.
template <class T>
std::shared_future<T> spawn_with_result(const TaskSpawner& spawn, std::function<T()> work) {
  auto promise = std::make_shared<std::promise<T>>();
  std::shared_future<T> result = promise->get_future().share();
  spawn([promise, work = std::move(work)] { promise->set_value(work()); });
  return result;
}

}  // namespace

void run_launch_cli_probe(LaunchProbeSender sender, const TaskSpawner& spawn) {
  auto bin = process::resolve_backend_binary();
  if (!bin) {
    sender.set_value(std::nullopt);
    return;
  }
  if (!std::holds_alternative<process::ManagedChildEnvReady>(process::managed_child_env())) {
    sender.set_value(std::nullopt);
    return;
  }
  std::optional<ManagedInstallFingerprint> fingerprint = inspect_managed_install(*bin);
  // A cache that answers for this install makes the capability probe unnecessary.
  if (fingerprint && load_capability_cache(*fingerprint)) fingerprint.reset();

  LaunchProbe probe;
  probe.bin = *bin;
  if (fingerprint) {
    auto capabilities = std::make_shared<std::promise<DesktopCapabilityProbe>>();
    probe.capabilities = capabilities->get_future().share();
    probe.cli_task = spawn_with_result<CliProbeOutcome>(spawn, [bin = *bin, capabilities] {
      // The capability outcome is sent once both probes have ended.
      auto [cli, document] = run_probe_pair(bin);
      capabilities->set_value(std::move(document));
      return cli;
    });
    probe.fingerprint = std::move(fingerprint);
  } else {
    probe.cli_task = spawn_with_result<CliProbeOutcome>(spawn, [bin = *bin] { return run_cli_probe(bin, kHelpArgs); });
  }
  probe.started = std::chrono::steady_clock::now();
  sender.set_value(std::move(probe));
}

void start_launch_cli_probe(LaunchProbeSlot& slot, TaskSpawner spawn) {
  auto sender = std::make_shared<LaunchProbeSender>();
  {
    auto receiver = slot.receiver.lock();
    // A poisoned slot keeps what it holds; the new receiver is dropped.
    if (!receiver.was_poisoned()) *receiver = sender->get_future();
  }
  // The body sends once and ends; its probes go on on the runtime.
  spawn([sender, spawn]() mutable { run_launch_cli_probe(std::move(*sender), spawn); });
}

std::optional<LaunchProbeReceiver> take_launch_receiver(LaunchProbeSlot& slot) {
  auto receiver = slot.receiver.lock();
  if (receiver.was_poisoned()) return std::nullopt;
  return std::exchange(*receiver, std::nullopt);
}

}  // namespace rorer_edazuri::preflight::managed
