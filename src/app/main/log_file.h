#pragma once
// The shell's log: a terminal logger and a file logger writing "tauri.log" in the studio home
// through a size-limited rotating writer with one backup, and the panic hook that appends every
// panic to the same file. The file keeps every record from Info up; the terminal shows only the
// warnings and errors, so that a shell started from a terminal does not bury them under its
// ordinary progress.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/panic.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace rorer_edazuri::main {

inline constexpr std::uint64_t kLogMaxBytes = 5'242'880;
inline constexpr std::string_view kLogFileName = "tauri.log";
inline constexpr std::string_view kLogBackupName = "tauri.log.1";

// The terminal shows warnings and errors; "BRIX_TERMINAL_LOG=info" shows it everything the file
// gets, for a developer following the shell closely and for tools that watch its progress there.
inline constexpr const char* kTerminalLogVariable = "BRIX_TERMINAL_LOG";
log::Level terminal_log_level();

struct RotatingLogWriter {
  base::UniqueFd file;
  std::filesystem::path path;
  std::filesystem::path backup_path;
  std::uint64_t max_bytes = kLogMaxBytes;
  std::uint64_t written = 0;  // bytes in the current file: its length at open plus all since
};

// Opens `path` for appending (creating it), replacing any open handle; `written` becomes the
// file's length. On failure the writer is left as it was.
base::Status open_rotating_log(RotatingLogWriter& writer);

// Writes all of `bytes`, rotating to the backup first when the file has reached `max_bytes`.
// Bytes that cannot go anywhere after a failed reopen are dropped and reported as written.
base::Status rotating_log_write(RotatingLogWriter& writer, std::string_view bytes);

// The file logger's sink: formats each record and writes it through `writer` under one lock.
log::SinkPtr make_rotating_file_sink(RotatingLogWriter writer);

// The folder of "tauri.log": the custom studio home when one is recorded and is a folder, else
// the default studio home under `profile`.
std::filesystem::path resolve_log_folder(const std::filesystem::path& profile);

// Sets up logging at start: the terminal logger (warnings and errors), the file logger when the
// log folder and file can be made, the global level Info, and the panic hook. When the file cannot be made the shell
// logs to the terminal only. `profile` is the user's profile folder, if known. Answers what went
// wrong on the way (a damaged studio home pointer, a log file moved aside), for the caller to log
// once the start-up lines are out.
std::vector<std::string> init_logging(const std::optional<std::filesystem::path>& profile);

// The path of "tauri.log" once the file logger exists.
std::optional<std::filesystem::path> log_file_path();

// The panic hook: appends one ERROR record for the panic (with a backtrace for the first four
// panics of the run) to "tauri.log", its description without the credentials it quotes, then
// hands the panic to the previous hook.
void append_panic_to_log(const base::PanicInfo& info);

// Forgets the installed loggers, the log path and the panic count (tests only).
void reset_logging_for_tests();

}  // namespace rorer_edazuri::main
