#pragma once
// The machine's long-paths switch: the managed environment can hold paths longer than the classic
// Windows limit only while the registry value LongPathsEnabled is 1. Reading it never fails (any
// doubt counts as off); switching it on is the one change made with administrator rights, and its
// outcome is decided by reading the value again afterwards.
//
// A system without such a switch (Linux) has long paths on as far as the front end is concerned:
// the status answers "enabled", switching them on answers "enabled", and neither touches anything.

#include <chrono>
#include <string>
#include <string_view>

#include "base/time_limit.h"
#include "platform/elevation.h"
#include "platform/registry.h"

namespace rorer_edazuri::long_paths {

inline constexpr std::string_view kLogTarget = "rorer_edazuri::long_paths";
inline constexpr std::string_view kFileSystemKey = "SYSTEM\\CurrentControlSet\\Control\\FileSystem";
inline constexpr std::string_view kValueName = "LongPathsEnabled";

// How long the elevated change is waited for.
inline base::TimeLimit kElevatedWait{"long paths elevated wait", std::chrono::seconds(60)};

enum class Outcome { enabled, declined, failed };
// "enabled", "declined", "failed".
std::string_view outcome_text(Outcome outcome);

// True unless the value is a 32-bit number that reads exactly 1 (a missing key or value, another
// type or an unreadable store all count as off).
bool long_paths_disabled(platform::Registry& registry);

// The parameters of the elevated reg.exe on Windows:
//   add "HKLM\SYSTEM\CurrentControlSet\Control\FileSystem" /v LongPathsEnabled /t REG_DWORD /d 1 /f
std::string reg_add_parameters();

// Switches long paths on through `elevation` unless they are on already. Blocking.
Outcome enable_long_paths_elevated(platform::Registry& registry, platform::Elevation& elevation);

// The two commands' bodies on a system's switch. Where the system has none, both log one line
// saying so and answer as for long paths that are on.
bool long_paths_disabled(const platform::LongPathsSwitch& machine);
Outcome enable_long_paths(const platform::LongPathsSwitch& machine);

}  // namespace rorer_edazuri::long_paths
