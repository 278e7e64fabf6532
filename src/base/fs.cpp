#include "base/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "base/write_all.h"

namespace rorer_edazuri::base {

namespace {

// What kind of entry a mode describes, for sentences such as "is a named pipe".
const char* entry_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

// The open error of `path` as a sentence. With links refused, ELOOP means the last component is
// a link (or the path loops).
Error open_error(const fs::path& path, int code, bool links_refused) {
  if (code == ELOOP && links_refused) {
    return err(fmt::format("{} is a symbolic link; the shell uses its own files only where they are, never through a link.",
                           path.string()));
  }
  // A writer opening a named pipe without waiting for a reader gets ENXIO.
  if (code == ENXIO) return err(fmt::format("{} is a named pipe or a device, not a regular file.", path.string()));
  if (code == EISDIR) return err(fmt::format("{} is a folder, not a file.", path.string()));
  return err(fmt::format("Could not open {}: {}.", path.string(), errno_text(code)));
}

// Refuses anything but a regular file on an open descriptor; gives the file's size.
Result<std::uint64_t> regular_file_size(int fd, const fs::path& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return err(fmt::format("Could not examine {}: {}.", path.string(), errno_text(errno)));
  if (!S_ISREG(info.st_mode)) {
    return err(fmt::format("{} is {}, not a regular file.", path.string(), entry_kind(info.st_mode)));
  }
  return static_cast<std::uint64_t>(info.st_size);
}

// Opens for reading without blocking: a named pipe opened this way answers at once, and is then
// refused as not a regular file.
Result<std::optional<UniqueFd>> open_for_reading(const fs::path& path, Links links) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == Links::refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    if (errno == ENOENT) return std::optional<UniqueFd>{};
    return open_error(path, errno, links == Links::refuse);
  }
  return std::optional<UniqueFd>{std::move(fd)};
}

// Reads to the end, but never more than `limit` bytes: one byte beyond the limit is enough to know
// the file is too large (its size may have grown since fstat, or fstat may say 0, as in /proc).
Result<std::string> read_to_end(int fd, const fs::path& path, std::size_t limit, std::size_t expected) {
  std::string out;
  out.reserve(std::min(expected, limit) + 1);
  char buffer[64 * 1024];
  while (true) {
    std::size_t room = limit == std::numeric_limits<std::size_t>::max() ? sizeof buffer
                                                                        : std::min(sizeof buffer, limit - out.size() + 1);
    ssize_t n = ::read(fd, buffer, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(fmt::format("Could not read {}: {}.", path.string(), errno_text(errno)));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      return err(fmt::format("{} is larger than the {} bytes such a file may hold.", path.string(), limit));
    }
  }
  return out;
}

// Makes sure the parent folder exists when asked to.
Status prepare_folder(const fs::path& path, const AtomicWriteOptions& options) {
  if (!options.create_folder || !path.has_parent_path()) return {};
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return err(fmt::format("Could not create the folder {}: {}.", path.parent_path().string(), ec.message()));
  return {};
}

// Writes `contents` to a fresh temporary file beside `path` and flushes it. O_EXCL makes the
// creation fail rather than follow anything already standing at the temporary name.
Result<fs::path> write_temporary(const fs::path& path, std::string_view contents, const AtomicWriteOptions& options) {
  fs::path temp = path;
  temp += fmt::format(".tmp-{}", to_hex(random_bytes(6)));
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode));
  if (!fd) return err(fmt::format("Could not create {}: {}.", temp.string(), errno_text(errno)));
  Status written = write_all(fd.get(), contents);
  if (written && options.sync && ::fsync(fd.get()) != 0) written = err(errno_text(errno));
  if (written && ::close(fd.release()) != 0) written = err(errno_text(errno));
  if (!written) {
    std::error_code ec;
    fs::remove(temp, ec);
    return err(fmt::format("Could not write {}: {}.", temp.string(), written.error()));
  }
  return temp;
}

}  // namespace

Result<std::optional<std::string>> read_small_file(const fs::path& path, SmallFileRead options) {
  auto opened = open_for_reading(path, options.links);
  if (!opened) return std::move(opened).take_error();
  if (!opened->has_value()) return std::optional<std::string>{};
  const UniqueFd& fd = **opened;
  auto size = regular_file_size(fd.get(), path);
  if (!size) return std::move(size).take_error();
  if (*size > options.limit) {
    return err(fmt::format("{} holds {} bytes, more than the {} bytes such a file may hold.", path.string(), *size,
                           options.limit));
  }
  auto text = read_to_end(fd.get(), path, options.limit, static_cast<std::size_t>(*size));
  if (!text) return std::move(text).take_error();
  return std::optional<std::string>{std::move(*text)};
}

Result<std::string> read_file(const fs::path& path) {
  auto contents = read_file_if_exists(path);
  if (!contents) return std::move(contents).take_error();
  if (!contents->has_value()) return err(fmt::format("The file {} does not exist.", path.string()));
  return std::move(**contents);
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path) {
  auto opened = open_for_reading(path, Links::follow);
  if (!opened) return std::move(opened).take_error();
  if (!opened->has_value()) return std::optional<std::string>{};
  const UniqueFd& fd = **opened;
  auto size = regular_file_size(fd.get(), path);
  if (!size) return std::move(size).take_error();
  auto text = read_to_end(fd.get(), path, std::numeric_limits<std::size_t>::max(), static_cast<std::size_t>(*size));
  if (!text) return std::move(text).take_error();
  return std::optional<std::string>{std::move(*text)};
}

Status atomic_write(const fs::path& path, std::string_view contents, AtomicWriteOptions options) {
  if (auto folder = prepare_folder(path, options); !folder) return folder;
  auto temp = write_temporary(path, contents, options);
  if (!temp) return std::move(temp).take_error();
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    int code = errno;
    std::error_code ec;
    fs::remove(*temp, ec);
    return err(fmt::format("Could not replace {}: {}.", path.string(), errno_text(code)));
  }
  return {};
}

Result<bool> link_without_replacing(const fs::path& from, const fs::path& to) {
  // A hard link never replaces a file that another writer published first.
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  int code = errno;
  if (code == EEXIST) return false;
  // Some file systems have no hard links: there a rename publishes, unless the file came meanwhile.
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) return false;
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  code = errno;
  return err(fmt::format("Could not publish {}: {}.", to.string(), errno_text(code)));
}

Result<bool> atomic_create(const fs::path& path, std::string_view contents, AtomicWriteOptions options) {
  if (auto folder = prepare_folder(path, options); !folder) return std::move(folder).take_error();
  auto temp = write_temporary(path, contents, options);
  if (!temp) return std::move(temp).take_error();
  auto published = link_without_replacing(*temp, path);
  std::error_code ec;
  fs::remove(*temp, ec);
  return published;
}

Result<AppendFile> open_append_file(const fs::path& path, std::uint32_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode));
  if (!fd) return open_error(path, errno, true);
  auto size = regular_file_size(fd.get(), path);
  if (!size) return std::move(size).take_error();
  return AppendFile{std::move(fd), *size};
}

namespace {
Result<UniqueFd> open_lock_file_once(const fs::path& path, std::uint32_t mode) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode));
  if (!fd) return open_error(path, errno, true);
  if (auto size = regular_file_size(fd.get(), path); !size) return std::move(size).take_error();
  return fd;
}
}  // namespace

Result<UniqueFd> open_lock_file(const fs::path& path, std::string_view log_target, std::uint32_t mode) {
  auto fd = open_lock_file_once(path, mode);
  if (fd) return fd;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fd;  // nothing stands there: the folder is the problem
  if (!set_aside_damaged(path, fd.error(), log_target)) return fd;
  return open_lock_file_once(path, mode);
}

bool try_lock_exclusive(const UniqueFd& fd) {
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

Result<bool> lock_exclusive_within(const UniqueFd& fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return err(errno_text(errno));
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

fs::path damaged_path(const fs::path& path) {
  fs::path aside = path;
  aside += ".damaged";
  return aside;
}

Result<fs::path> move_aside_damaged(const fs::path& path) {
  const fs::path aside = damaged_path(path);
  std::error_code ec;
  // An older damaged copy gives way to the newer one, whatever kind of entry either is.
  fs::remove_all(aside, ec);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    return err(fmt::format("Could not move {} aside to {}: {}.", path.string(), aside.string(), errno_text(errno)));
  }
  return aside;
}

Status set_aside_damaged(const fs::path& path, std::string_view problem, std::string_view log_target) {
  auto aside = move_aside_damaged(path);
  if (!aside) {
    log::warn(log_target, "{} is damaged ({}) and is left as it is: {}", path.string(), problem, aside.error());
    return std::move(aside).take_error();
  }
  log::warn(log_target, "{} is damaged ({}); it was moved to {} and the default takes its place.", path.string(), problem,
            aside->string());
  return {};
}

bool read_bool_marker(const fs::path& path, bool default_value, std::string_view log_target) {
  auto contents = read_small_file(path, {kMarkerFileLimit});
  if (!contents) {
    log::warn(log_target, "Could not read {}; using the default {}: {}", path.string(), default_value, contents.error());
    return default_value;
  }
  if (!contents->has_value()) return default_value;
  std::string_view text = trim(**contents);
  if (!is_valid_utf8(**contents)) text = std::string_view{};
  if (text == "true") return true;
  if (text == "false") return false;
  log::warn(log_target, "Ignoring unexpected content in {}; using the default {}", path.string(), default_value);
  return default_value;
}

Status write_bool_marker(const fs::path& path, bool value) {
  return atomic_write(path, value ? "true\n" : "false\n");
}

}  // namespace rorer_edazuri::base
