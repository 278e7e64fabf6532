#pragma once
// Running a change with administrator rights. On Windows that is a program started through the
// elevation prompt; the answer says whether it started, whether the user declined, and how it
// ended within the wait. Tests inject every outcome through this interface.
//
// The Linux form: the only elevated change the shell makes is a value of the registry stand-in,
// which is the user's own store (an elevation helper such as pkexec would run as root and write
// root's store instead), so it writes the user's store directly, without a prompt.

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

// The Linux form over `registry` (the user's store): the write happens at once; a failed write
// ends like a program that exited with code 1.
std::shared_ptr<Elevation> user_store_elevation(std::shared_ptr<Registry> registry);

}  // namespace rorer_edazuri::platform
