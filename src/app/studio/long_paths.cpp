/*
 * Reads and switches on the Windows long-paths value through the registry and elevation objects it
 * is given. The overloads that take a LongPathsSwitch first ask whether the system has such a
 * switch and only then pass its store on to the registry versions. Switching on goes through a
 * read, an elevated write and a second read.
 */
#include "app/studio/long_paths.h"

#include <fmt/format.h>

#include "base/log.h"

namespace rorer_edazuri::long_paths {

std::string_view outcome_text(Outcome outcome) {
  switch (outcome) {
    case Outcome::enabled:
      return "enabled";
    case Outcome::declined:
      return "declined";
    case Outcome::failed:
      return "failed";
  }
  return "failed";
}

bool long_paths_disabled(platform::Registry& registry) {
  auto value = registry.get_value(platform::RegistryHive::local_machine, kFileSystemKey, kValueName);
  // The read itself and the value it found can each be missing; both are tested before the double
  // dereference below.
  if (!value || !value->has_value()) return true;
  const platform::RegistryValue& v = **value;
  return !(v.type == platform::RegistryType::dword && v.number == 1);
}

// The key is quoted as one argument, and /f makes reg.exe overwrite an existing value without
// asking.
std::string reg_add_parameters() {
  return fmt::format("add \"HKLM\\{}\" /v {} /t REG_DWORD /d 1 /f", kFileSystemKey, kValueName);
}

Outcome enable_long_paths_elevated(platform::Registry& registry, platform::Elevation& elevation) {
  // When the value is on already, no elevation is requested and the user sees no prompt.
  if (!long_paths_disabled(registry)) return Outcome::enabled;
  platform::ElevatedRegistryWrite write{platform::RegistryHive::local_machine, std::string(kFileSystemKey),
                                        std::string(kValueName), platform::RegistryValue::dword(1)};
  auto outcome = elevation.write_registry_value(write, kElevatedWait.get());
  if (outcome.launch == platform::ElevationOutcome::Launch::declined) {
    log::info(kLogTarget, "long paths: the change was declined");
    return Outcome::declined;
  }
  if (outcome.launch == platform::ElevationOutcome::Launch::failed) {
    log::warn(kLogTarget, "long paths: the change could not start (error {})", outcome.launch_error);
    return Outcome::failed;
  }
  // Nothing in this block returns: a change that timed out or ended with an error code is only
  // logged.
  if (outcome.has_process) {
    if (outcome.still_running) {
      log::warn(kLogTarget, "long paths: the change was still running after {} s",
                std::chrono::duration_cast<std::chrono::seconds>(kElevatedWait.get()).count());
    } else if (outcome.exit_code && *outcome.exit_code != 0) {
      log::warn(kLogTarget, "long paths: the change ended with code {}", *outcome.exit_code);
    }
  }
  // Only the value read now decides; an exit code or a time-out does not.
  if (long_paths_disabled(registry)) return Outcome::failed;
  log::info(kLogTarget, "long paths: switched on ({})", elevation.method());
  return Outcome::enabled;
}

namespace {

void log_without_switch(const platform::LongPathsSwitch& machine) {
  log::info(kLogTarget, "long paths: {}", machine.without_switch);
}

}  // namespace

bool long_paths_disabled(const platform::LongPathsSwitch& machine) {
  // The store and the elevation are dereferenced only after this test.
  if (!machine.exists()) {
    log_without_switch(machine);
    return false;
  }
  return long_paths_disabled(*machine.store);
}

Outcome enable_long_paths(const platform::LongPathsSwitch& machine) {
  if (!machine.exists()) {
    log_without_switch(machine);
    return Outcome::enabled;
  }
  return enable_long_paths_elevated(*machine.store, *machine.elevation);
}

}  // namespace rorer_edazuri::long_paths
