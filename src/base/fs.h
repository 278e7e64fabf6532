#pragma once
// File helpers: the reader for the small files of ours, whole-file reads, the atomic replace of a
// file, files opened for appending or locking, the setting aside of a damaged file, and the
// shell's boolean marker files.
//
// Whatever lies at a path we read or write may be hostile: a named pipe that would block a read
// forever, a folder, a device, a 100 MB file, or a symbolic link into someone else's files. The
// functions here never block on such an entry, never read more than the caller's limit, and never
// write through a link.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace rorer_edazuri::base {

namespace fs = std::filesystem;

// The most the shell reads of each kind of file of its own. A file larger than its kind allows is
// not one the shell wrote, and is refused rather than read.
inline constexpr std::size_t kMarkerFileLimit = 4 * 1024;     // a word, a version or a flag
inline constexpr std::size_t kPointerFileLimit = 64 * 1024;   // one path
inline constexpr std::size_t kRecordFileLimit = 1024 * 1024;  // a JSON record, window states, the registry store

// Whether a symbolic link in the file's place is followed. Files the shell writes itself are
// read only where they are (refuse); files another program writes may be links (follow).
enum class Links { refuse, follow };

struct SmallFileRead {
  std::size_t limit = kRecordFileLimit;
  Links links = Links::refuse;
};

// Reads a whole small file: opened without blocking (a named pipe answers at once), accepted only
// when it is a regular file of at most `options.limit` bytes. A missing file is an empty optional;
// every other failure is an error sentence that names the file and what is wrong with it.
Result<std::optional<std::string>> read_small_file(const fs::path& path, SmallFileRead options = {});

// Reads a whole file of any size (regular files only, never blocking on a pipe).
Result<std::string> read_file(const fs::path& path);
// Like read_file, but a missing file is an empty optional rather than an error.
Result<std::optional<std::string>> read_file_if_exists(const fs::path& path);

struct AtomicWriteOptions {
  std::uint32_t mode = 0644;  // permissions of the new file (before the umask)
  bool create_folder = true;  // create the parent folder when missing
  // Flush the new file to the disk before it replaces the old one. A file written on the way out
  // (the window state) skips it: on a busy disk one flush can wait seconds for everyone's data, and
  // the exit must not.
  bool sync = true;
};

// Writes `contents` to a temporary file beside `path`, flushes it to disk (unless told not to) and
// renames it over `path`, so readers see either the old or the new file, never a half-written one. The rename
// replaces a symbolic link at `path` rather than writing through it. The temporary file is
// removed on any failure.
Status atomic_write(const fs::path& path, std::string_view contents, AtomicWriteOptions options = {});
// Gives the complete file `from` the further name `to`, only while nothing exists at `to`: a hard
// link, or on a file system without hard links a rename after a look. Answers false when the name
// was taken (another writer came first); an error names the failure, such as `to` lying on another
// file system. When linked, `from` keeps its name too: the caller removes it.
Result<bool> link_without_replacing(const fs::path& from, const fs::path& to);
// Like atomic_write, but never replaces what is there: answers false when `path` exists already
// (another writer came first), true when this call created it.
Result<bool> atomic_create(const fs::path& path, std::string_view contents, AtomicWriteOptions options = {});

// Opens a log file for appending, creating it with `mode` when missing. Refuses a link in its
// place and anything but a regular file (a named pipe without a reader would block the writer).
// `size` is the file's length when it was opened.
struct AppendFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};
Result<AppendFile> open_append_file(const fs::path& path, std::uint32_t mode = 0644);

// Opens (creating when missing, never truncating) a file whose only use is to carry a lock. The
// same refusals as open_append_file. Whatever stands in its place and is refused is set aside
// (set_aside_damaged, logged under `log_target`) and a fresh lock file made once.
Result<UniqueFd> open_lock_file(const fs::path& path, std::string_view log_target, std::uint32_t mode = 0600);

// An exclusive flock on the whole file: taken at once, or false when another holder has it.
bool try_lock_exclusive(const UniqueFd& fd);
// Waits for the lock up to `limit`: true when taken, false when another holder still has it at the
// end; an error when the lock cannot be tried at all.
Result<bool> lock_exclusive_within(const UniqueFd& fd, std::chrono::milliseconds limit);

// The name a damaged file is set aside under: "<path>.damaged".
fs::path damaged_path(const fs::path& path);

// Moves a damaged file of ours (or whatever stands in its place: a folder, a pipe, a link) aside
// to damaged_path(), replacing an older one, so that a default can take its place while the
// evidence stays. Answers the new path. Logs nothing: for use before logging has started.
Result<fs::path> move_aside_damaged(const fs::path& path);
// move_aside_damaged() with one warning under `log_target` naming the file, `problem` and where
// the file went (or why it could not be moved; the caller then must not replace it).
Status set_aside_damaged(const fs::path& path, std::string_view problem, std::string_view log_target);

// Boolean marker files hold "true\n" or "false\n". Reading trims white space and compares case-
// sensitively. A missing file gives the default silently; an unreadable file or other content
// gives the default with a warning that names the file (logged to `log_target`).
bool read_bool_marker(const fs::path& path, bool default_value, std::string_view log_target);
Status write_bool_marker(const fs::path& path, bool value);

}  // namespace rorer_edazuri::base
