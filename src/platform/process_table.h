#pragma once
// The system's table of processes: which processes there are now, and what it tells about each
// one (its parent, its group, whether it ended, when it started, its program, its command line and
// its environment). Any of them may end between two looks, so every answer about one process can
// be nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/process_id.h"

namespace rorer_edazuri::platform {

// One line of the table.
struct ProcessEntry {
  ProcessId pid = 0;
  ProcessId parent = 0;
  ProcessId group = 0;
  char state = '?';
  // Clock ticks after boot: together with the id it names one process for good, since an id is
  // handed out again only after its process has ended.
  std::uint64_t start_ticks = 0;
  std::uint32_t threads = 0;
  // Ended and not yet collected by its parent (a zombie), or on its way out.
  bool ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
  bool operator==(const ProcessEntry&) const = default;
};

// The id of every process there is now; an error (the system's words) when the table cannot be read.
base::Result<std::vector<ProcessId>> process_ids();
// The line of every process that could be read now.
std::vector<ProcessEntry> process_entries();
// The line of one process; nothing when it is gone (or was never there).
std::optional<ProcessEntry> process_entry(ProcessId pid);

// The children of a process as the system lists them now (a child is listed under the thread
// that started it, so every thread's are read; `threads` = 1 spares looking for the others).
// Nothing when the process is gone or the system keeps no such list.
std::optional<std::vector<ProcessId>> process_children(ProcessId pid, std::uint32_t threads = 0);

// This process's id.
ProcessId current_process_id();
// Whether a process with this id exists and has not ended (a zombie counts as ended).
bool pid_alive(ProcessId pid);
// What the system says of a process id when asked without touching the process: it is there
// (running, or ended and not yet collected), it is gone, or the system would not say.
enum class ProcessPresence { present, gone, unknown };
ProcessPresence process_presence(ProcessId pid);
// The parent's id.
std::optional<ProcessId> process_parent(ProcessId pid);
// The program the process runs (its image).
base::Result<std::filesystem::path> process_image_path(ProcessId pid);
// The arguments the process was started with, program first; nothing when they cannot be read.
std::optional<std::vector<std::string>> process_command_line(ProcessId pid);
// The value `name` had in the process's environment when it started its program.
std::optional<std::string> process_environment_value(ProcessId pid, std::string_view name);
// The start time in seconds since 1970.
std::optional<double> process_start_time(ProcessId pid);
// The id of the system's current boot; start ticks compare only within one boot.
std::optional<std::string> boot_id();

// Whether a process this user may inspect runs its program from `folder` (or below it), works in it,
// or holds a file of it open. Processes of other users are not looked into.
bool folder_in_use(const std::filesystem::path& folder);

// The number of open descriptors and of threads of this process (for leak checks).
std::size_t open_fd_count();
std::size_t thread_count();

}  // namespace rorer_edazuri::platform
