#pragma once
// Running a change with administrator rights, and the machine-wide switch that is its one use: the
// setting that lets programs use paths longer than the classic Windows limit.
//
// On Windows the switch is a registry value changed by a program started through the elevation
// prompt; the answer says whether it started, whether the user declined, and how it ended within
// the wait. Tests inject every outcome through the Elevation interface.
//
// Linux has no such switch: path lengths are the file systems' own limits, which no setting lifts,
// so there is nothing to read, nothing to change and nobody to ask for rights.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace rorer_edazuri::platform {

struct ElevatedRegistryWrite {
  RegistryHive hive = RegistryHive::local_machine;
  std::string key;
  std::string name;
  RegistryValue value;
};

struct ElevationOutcome {
  enum class Launch { started, declined, failed };
  Launch launch = Launch::started;
  std::uint32_t launch_error = 0;          // the system's code of a failed launch
  bool has_process = true;                 // the launch gave a process to wait for
  std::optional<std::uint32_t> exit_code;  // the elevated program ended within the wait with this code
  bool still_running = false;              // it was still running when the wait ended
};

class Elevation {
 public:
  virtual ~Elevation() = default;
  // Writes the value with administrator rights, waiting at most `wait` for the change to end.
  virtual ElevationOutcome write_registry_value(const ElevatedRegistryWrite& write, std::chrono::milliseconds wait) = 0;
  // How such a change is made on this system, for the log ("through the elevation prompt").
  virtual std::string_view method() const = 0;
};

// The long-paths switch of this system. Where there is one, `store` holds the value and
// `elevation` changes it; where there is none, both are empty and `without_switch` says so in one
// sentence for the log.
struct LongPathsSwitch {
  std::shared_ptr<Registry> store;
  std::shared_ptr<Elevation> elevation;
  std::string without_switch;

  bool exists() const { return store && elevation; }
};

LongPathsSwitch long_paths_switch();

}  // namespace rorer_edazuri::platform
