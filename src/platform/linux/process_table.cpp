/*
 * Answers questions about processes mostly by reading /proc anew on each call, so two calls may
 * describe different moments. process_entry parses a process's stat line, and the table scan, the
 * liveness check, the parent lookup and the start time are built on it. Ids are reused by the
 * system, so a caller that must know it still has the same process compares start_ticks as well as
 * the id. A process may vanish between any two steps; that shows up as an empty optional, an error
 * result or a skipped item.
 */
#include "platform/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

namespace rorer_edazuri::platform {

static_assert(std::is_same_v<ProcessId, pid_t>, "a process id holds the system's pid");

namespace fs = std::filesystem;

namespace {

// The files of /proc are read with plain reads: they are small, and a process may go away between
// two reads of its own file, which a plain read answers with an error rather than a stream state.
// At most `limit` bytes are kept.
std::optional<std::string> read_proc_file(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  bool failed = false;
  // Reads until end of file, because files in /proc do not announce their length beforehand.
  while (text.size() < limit) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed = true;
    if (got <= 0) break;
    // The last block may overshoot: with a limit of 256 and 300 bytes read, 256 are kept.
    text.append(buffer, std::min(static_cast<std::size_t>(got), limit - text.size()));
  }
  ::close(fd);
  // An error drops what was already read, so a caller never takes half a file for a whole one.
  if (failed) return std::nullopt;
  return text;
}

// Command lines and environments larger than this are cut there.
constexpr std::size_t kProcListLimit = 1u << 20;

// A final NUL adds no empty item, but an empty item in the middle is kept: "a\0b\0" gives a and b,
// while "a\0\0b" gives a, an empty string and b.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> items;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    items.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return items;
}

std::optional<std::uint64_t> boot_time_seconds() {
  auto text = read_proc_file("/proc/stat", kProcListLimit);
  if (!text) return std::nullopt;
  auto at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  // The 7 skips the newline, the word and the space that were just matched; the newline ties the
  // match to the start of a line.
  return std::strtoull(text->c_str() + at + 7, nullptr, 10);
}

}  // namespace

// Gives an entry only when the line reaches the start time, so a short line never yields a
// half-filled one. For "7 (a) b) S 1 7 ..." the search from the right leaves S as the state, 1 as
// the parent and 7 as the group.
std::optional<ProcessEntry> process_entry(ProcessId pid) {
  if (pid <= 0) return std::nullopt;
  auto text = read_proc_file(fmt::format("/proc/{}/stat", pid), 4096);
  if (!text) return std::nullopt;
  // The command name may hold spaces and parentheses; the fields start after the last ')'.
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcessEntry entry;
  entry.pid = pid;
  // An index is the file's field number less 3: index 17 is field 20, the thread count, and index
  // 19 is field 22, the start time.
  int index = 0;  // 0 is the state (field 3 of the file)
  std::size_t at = close + 1;
  while (at < text->size()) {
    while (at < text->size() && (*text)[at] == ' ') ++at;
    std::size_t end = text->find(' ', at);
    if (end == std::string::npos) end = text->size();
    if (end == at) break;
    // The field is not cut off at its end; the number parsers stop at the space that follows.
    const char* field = text->c_str() + at;
    if (index == 0) entry.state = field[0];
    if (index == 1) entry.parent = static_cast<ProcessId>(std::atoi(field));
    if (index == 2) entry.group = static_cast<ProcessId>(std::atoi(field));
    if (index == 17) entry.threads = static_cast<std::uint32_t>(std::strtoul(field, nullptr, 10));
    if (index == 19) {
      entry.start_ticks = std::strtoull(field, nullptr, 10);
      return entry;
    }
    ++index;
    at = end;
  }
  return std::nullopt;
}

namespace {

void append_ids(const std::string& text, std::vector<ProcessId>& ids) {
  const char* at = text.c_str();
  for (;;) {
    char* end = nullptr;
    long value = std::strtol(at, &end, 10);
    // No number was left to convert, which is how the end of the list is noticed: "12 34 " gives
    // 12 and 34, then stops at the last space.
    if (end == at) return;
    if (value > 0) ids.push_back(static_cast<ProcessId>(value));
    at = end;
  }
}

}  // namespace

// The kernel lists children under the thread that started them, so the lists of all threads are
// joined. With exactly one thread, its id is the process id and one read is enough. An empty list
// means no children were shown; an empty optional means no list could be read.
std::optional<std::vector<ProcessId>> process_children(ProcessId pid, std::uint32_t threads) {
  if (pid <= 0) return std::nullopt;
  std::vector<ProcessId> children;
  if (threads == 1) {
    auto text = read_proc_file(fmt::format("/proc/{}/task/{}/children", pid, pid), kProcListLimit);
    if (!text) return std::nullopt;
    append_ids(*text, children);
    return children;
  }
  const std::string tasks = fmt::format("/proc/{}/task", pid);
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return std::nullopt;
  bool listed = false;
  while (dirent* item = ::readdir(dir)) {
    if (item->d_name[0] == '.') continue;
    auto text = read_proc_file(tasks + "/" + item->d_name + "/children", kProcListLimit);
    if (!text) continue;  // a thread that just ended
    listed = true;
    append_ids(*text, children);
  }
  ::closedir(dir);
  if (!listed) return std::nullopt;
  return children;
}

base::Result<std::vector<ProcessId>> process_ids() {
  std::vector<ProcessId> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return base::err(std::strerror(errno));
  while (dirent* item = ::readdir(dir)) {
    char* end = nullptr;
    long value = std::strtol(item->d_name, &end, 10);
    // The whole name must be a number: "self" converts nothing, and a name with a tail after its
    // digits fails the check for the closing NUL.
    if (end != item->d_name && *end == '\0' && value > 0) pids.push_back(static_cast<ProcessId>(value));
  }
  ::closedir(dir);
  return pids;
}

// Not a snapshot of one instant: processes that end between the listing and their own read are
// left out. When /proc cannot be listed the result is empty.
std::vector<ProcessEntry> process_entries() {
  std::vector<ProcessEntry> entries;
  auto pids = process_ids();
  if (!pids) return entries;
  for (ProcessId pid : *pids) {
    if (auto entry = process_entry(pid)) entries.push_back(*entry);
  }
  return entries;
}

ProcessId current_process_id() { return ::getpid(); }

// Stricter than process_presence: a zombie still answers a signal 0 probe, while here an entry
// that reports itself ended counts as not alive.
bool pid_alive(ProcessId pid) {
  auto entry = process_entry(pid);
  return entry && !entry->ended();
}

ProcessPresence process_presence(ProcessId pid) {
  // A signal 0 probe: EPERM means the process is there but another user's.
  if (::kill(pid, 0) == 0 || errno == EPERM) return ProcessPresence::present;
  return errno == ESRCH ? ProcessPresence::gone : ProcessPresence::unknown;
}

// True for the moment of the read: when a parent dies, the kernel gives its children another one.
std::optional<ProcessId> process_parent(ProcessId pid) {
  auto entry = process_entry(pid);
  if (!entry) return std::nullopt;
  return entry->parent;
}

base::Result<fs::path> process_image_path(ProcessId pid) {
  std::error_code ec;
  fs::path target = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return base::err(ec.message());
  return target;
}

// A process without arguments to show, such as a zombie, gives an empty list rather than an empty
// optional.
std::optional<std::vector<std::string>> process_command_line(ProcessId pid) {
  auto text = read_proc_file(fmt::format("/proc/{}/cmdline", pid), kProcListLimit);
  if (!text) return std::nullopt;
  return split_nul(*text);
}

std::optional<std::string> process_environment_value(ProcessId pid, std::string_view name) {
  auto text = read_proc_file(fmt::format("/proc/{}/environ", pid), kProcListLimit);
  if (!text) return std::nullopt;
  // With the "=" in the key, looking for A does not match AB=1. The first match wins, and a
  // variable set to nothing gives an empty string, not an empty optional.
  const std::string key = std::string(name) + "=";
  for (const auto& item : split_nul(*text)) {
    if (item.compare(0, key.size(), key) == 0) return item.substr(key.size());
  }
  return std::nullopt;
}

std::optional<double> process_start_time(ProcessId pid) {
  auto entry = process_entry(pid);
  if (!entry) return std::nullopt;
  auto boot = boot_time_seconds();
  // Zero is what the parser gives when no digits follow the label, so it counts as unknown.
  if (!boot || *boot == 0) return std::nullopt;
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  // Seconds since the epoch: boot at 1000 with 250 ticks at 100 per second gives 1002.5.
  return static_cast<double>(*boot) + static_cast<double>(entry->start_ticks) / static_cast<double>(hz);
}

std::optional<std::string> boot_id() {
  auto text = read_proc_file("/proc/sys/kernel/random/boot_id", 256);
  if (!text) return std::nullopt;
  auto end = text->find('\n');
  if (end != std::string::npos) text->resize(end);
  if (text->empty()) return std::nullopt;
  return text;
}

namespace {

std::size_t count_dir_entries(const char* path) {
  std::size_t count = 0;
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// Whether `path` is `folder` or lies below it.
bool inside(const fs::path& path, const std::string& folder) {
  const std::string text = path.string();
  // The slash check keeps siblings apart: for /a/b, /a/b/c is inside and /a/bc is not.
  return text == folder || (text.size() > folder.size() && text.starts_with(folder) && text[folder.size()] == '/');
}

// A link that cannot be read (the process ended, or is not ours to inspect) leads nowhere.
fs::path link_target(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  return ec ? fs::path() : target;
}

bool process_uses(const fs::path& proc, const std::string& folder) {
  // The two single links come first, as they may spare the walk through every descriptor.
  if (inside(link_target(proc / "exe"), folder) || inside(link_target(proc / "cwd"), folder)) return true;
  std::error_code ec;
  for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    if (inside(link_target(it->path()), folder)) return true;
  }
  return false;
}

}  // namespace

// The links in /proc hold resolved paths, so the folder's own symlinks are resolved before
// comparing; the weak form also accepts a folder that does not exist. The calling process is
// looked at too, and processes whose links cannot be read do not count as users.
bool folder_in_use(const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(folder, ec);
  const std::string wanted = (ec ? folder : canonical).string();
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (process_uses(it->path(), wanted)) return true;
  }
  return false;
}

// The count includes the descriptor that opendir itself holds during the walk.
std::size_t open_fd_count() { return count_dir_entries("/proc/self/fd"); }
std::size_t thread_count() { return count_dir_entries("/proc/self/task"); }

}  // namespace rorer_edazuri::platform
