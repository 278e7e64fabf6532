#include "app/studio/launch_cli_probe.h"

#include "app/diagnostics/studio_dir.h"

namespace rorer_edazuri::preflight::managed {

namespace {
std::mutex g_slot_mutex;
std::shared_ptr<LaunchCliProbes> LAUNCH_CLI_PROBES;
}  // namespace

std::shared_ptr<LaunchCliProbes> launch_cli_probes() {
  std::lock_guard<std::mutex> lock(g_slot_mutex);
  return LAUNCH_CLI_PROBES;
}

void store_launch_cli_probes(std::shared_ptr<LaunchCliProbes> record) {
  std::shared_ptr<LaunchCliProbes> previous;
  {
    std::lock_guard<std::mutex> lock(g_slot_mutex);
    previous = std::exchange(LAUNCH_CLI_PROBES, std::move(record));
  }
  // The old record is released outside the slot's lock.
}

void run_launch_cli_probe(std::shared_ptr<LaunchCliProbes> record) {
  if (!record) return;
  const auto studio = diagnostics::studio_dir();
  std::error_code ec;
  bool present = false;
  for (const auto& entry : std::filesystem::directory_iterator(studio, ec)) {
    auto name = entry.path().filename().string();
    if (name.starts_with(".venv") && std::filesystem::exists(entry.path() / "bin" / "studio", ec)) present = true;
  }
  auto results = record->results.lock();
  results->studio_home = studio;
  results->cli_present = present;
  results->finished = true;
}

}  // namespace rorer_edazuri::preflight::managed
