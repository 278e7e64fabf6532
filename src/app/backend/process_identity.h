#pragma once
// Whether a process that a record file names is still a studio process of the managed environment
// or whether its id now belongs to an unrelated program. Every answer leans towards "the
// environment's own" when it cannot be sure.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/process_id.h"

namespace rorer_edazuri::process_identity {

struct StartTime {
  double seconds = 0;
};
struct LinuxIdentity {
  std::string text;
};
struct NoIdentity {};
using ProcessIdentity = std::variant<StartTime, LinuxIdentity, NoIdentity>;

struct ManagedInterpreters {
  std::vector<std::filesystem::path> paths;
  bool base_missing = false;
};

enum class InterpreterCheck { InsideStudio, ManagedInterpreter, Foreign, Uninspectable };

inline constexpr std::string_view kLogTarget = "rorer_edazuri::process_identity";

// A process id as the pid files write it: decimal digits with one optional leading "+", 32 bits.
std::optional<std::uint32_t> parse_pid_text(std::string_view text);
// The process id on the first line of <studio>/studio.pid, which the backend writes (trimmed, a CR
// before the line feed dropped; a link is followed, and anything larger than a marker is not it).
// A missing or empty file names no process and says nothing; one that cannot be read or holds
// anything but a process id is named in a warning.
std::optional<std::uint32_t> read_studio_pid(const std::filesystem::path& studio);

ProcessIdentity read_process_record(const std::filesystem::path& path);
bool identity_matches(const ProcessIdentity& recorded, bool live_start_present, double live_start,
                      const std::optional<std::string>& live_identity);
ManagedInterpreters managed_interpreter_paths(const std::filesystem::path& studio);
InterpreterCheck process_runs_managed_interpreter(platform::ProcessId pid, const std::filesystem::path& studio,
                                                  const ManagedInterpreters& interpreters);
// The classification for a known image path (the part after the process lookup).
InterpreterCheck classify_image(const std::string& image, const std::filesystem::path& studio,
                                const ManagedInterpreters& interpreters);
std::string strip_verbatim_prefix(const std::string& path);

// What this machine records for a live process: "linux:<boot id>:<start ticks>".
std::optional<std::string> live_linux_identity(platform::ProcessId pid);

}  // namespace rorer_edazuri::process_identity
