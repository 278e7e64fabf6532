#include "platform/file_facts.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"

namespace rorer_edazuri::platform {

bool read_refused(const std::filesystem::path& path) { return ::access(path.c_str(), R_OK) != 0 && errno == EACCES; }

std::optional<std::string_view> remote_file_system_name(std::uint32_t type) {
  struct Remote {
    std::uint32_t type;
    std::string_view name;
  };
  // FUSE is here because a program serves it, most often from another computer (sshfs, a cloud
  // drive) and never with the locking and renaming guarantees of a local disk.
  static constexpr std::array<Remote, 11> kRemote = {{{NFS_SUPER_MAGIC, "NFS"},
                                                      {SMB_SUPER_MAGIC, "SMB"},
                                                      {CIFS_SUPER_MAGIC, "CIFS"},
                                                      {SMB2_SUPER_MAGIC, "SMB2"},
                                                      {FUSE_SUPER_MAGIC, "FUSE"},
                                                      {AFS_SUPER_MAGIC, "AFS"},
                                                      {AFS_FS_MAGIC, "AFS"},
                                                      {CEPH_SUPER_MAGIC, "Ceph"},
                                                      {CODA_SUPER_MAGIC, "Coda"},
                                                      {NCP_SUPER_MAGIC, "NCP"},
                                                      {V9FS_MAGIC, "9P"}}};
  for (const auto& remote : kRemote) {
    if (remote.type == type) return remote.name;
  }
  return std::nullopt;
}

base::Result<std::optional<std::string>> remote_file_system(const fs::path& path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return base::err(base::errno_text(errno));
  // The type is a 32-bit number; the field is a signed word, negative for some types on 32-bit
  // systems.
  auto name = remote_file_system_name(static_cast<std::uint32_t>(info.f_type));
  if (!name) return std::optional<std::string>{};
  return std::optional<std::string>(*name);
}

namespace {

FileFacts facts_of(const struct stat& info) {
  FileFacts facts;
  if (S_ISREG(info.st_mode)) {
    facts.type = FileFacts::Type::regular;
  } else if (S_ISDIR(info.st_mode)) {
    facts.type = FileFacts::Type::directory;
  } else if (S_ISLNK(info.st_mode)) {
    facts.type = FileFacts::Type::symlink;
  }
  facts.size = static_cast<std::uint64_t>(info.st_size);
  facts.mtime_ms = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
  facts.device = static_cast<std::uint64_t>(info.st_dev);
  facts.inode = static_cast<std::uint64_t>(info.st_ino);
  facts.mode = static_cast<std::uint32_t>(info.st_mode & 07777);
  return facts;
}

base::Error system_error(int code) { return base::err(base::errno_text(code)); }

// Reads until the end of the file or `max_bytes`, from the current position or from `offset`.
// Bytes go straight into the room reserved for what the file was expected to hold, so a large file
// is held once and never copied to a grown buffer; only bytes beyond that pass through `spill`.
base::Result<std::string> read_bounded(int fd, std::optional<std::uint64_t> offset, std::size_t max_bytes,
                                       std::size_t expected) {
  std::string out;
  out.reserve(expected);
  char spill[64 * 1024];
  while (out.size() < max_bytes) {
    const std::size_t before = out.size();
    const std::size_t room = out.capacity() - before;
    const bool in_place = room > 0;
    const std::size_t want = std::min({max_bytes - before, in_place ? room : sizeof spill, std::size_t{1} << 20});
    if (in_place) out.resize(before + want);
    char* into = in_place ? out.data() + before : spill;
    ssize_t n = offset ? ::pread(fd, into, want, static_cast<off_t>(*offset + before)) : ::read(fd, into, want);
    const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (in_place) {
      out.resize(before + got);  // shrinking keeps the bytes just read
    } else {
      out.append(spill, got);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (n == 0) break;
  }
  return out;
}

// A NUL would cut the name short where the system reads it: another file would be asked about.
bool holds_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::optional<FileFacts> file_facts(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return facts_of(info);
}

std::optional<FileFacts> link_facts(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return facts_of(info);
}

base::Result<FileFacts> path_facts(const fs::path& path, OpenedFile::FinalLink final_link) {
  if (holds_nul(path)) return system_error(EINVAL);
  struct stat info {};
  const int done = final_link == OpenedFile::FinalLink::follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (done != 0) return system_error(errno);
  return facts_of(info);
}

base::Result<std::string> read_small_file(const fs::path& path, std::size_t max_bytes) {
  auto read = base::read_small_file(path, {max_bytes, base::Links::follow});
  if (!read) return std::move(read).take_error();
  if (!read->has_value()) return base::err(fmt::format("{} does not exist.", path.string()));
  return std::move(**read);
}

base::Result<OpenedFile> OpenedFile::open(const fs::path& path, FinalLink final_link) {
  // O_PATH names the entry without opening it for input, so a pipe's writer is not released and a
  // device's driver is not called; with O_NOFOLLOW it names a final link itself.
  if (holds_nul(path)) return system_error(EINVAL);
  int flags = O_PATH | O_CLOEXEC;
  if (final_link == FinalLink::refuse) flags |= O_NOFOLLOW;
  OpenedFile file(::open(path.c_str(), flags), -1);
  if (file.entry_ < 0) return system_error(errno);
  struct stat entry {};
  if (::fstat(file.entry_, &entry) != 0) return system_error(errno);
  if (S_ISLNK(entry.st_mode)) return system_error(ELOOP);
  if (!S_ISREG(entry.st_mode)) return file;

  // Only a regular file is opened for reading, through the entry already held, so the file read is
  // the file examined even if its name has been given to another meanwhile.
  const std::string held = fmt::format("/proc/self/fd/{}", file.entry_);
  file.reader_ = ::open(held.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (file.reader_ < 0) return system_error(errno);
  struct stat opened {};
  if (::fstat(file.reader_, &opened) != 0) return system_error(errno);
  if (opened.st_dev != entry.st_dev || opened.st_ino != entry.st_ino) return system_error(ESTALE);
  return file;
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : entry_(std::exchange(other.entry_, -1)), reader_(std::exchange(other.reader_, -1)) {}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  if (this != &other) {
    close_all();
    entry_ = std::exchange(other.entry_, -1);
    reader_ = std::exchange(other.reader_, -1);
  }
  return *this;
}

OpenedFile::~OpenedFile() { close_all(); }

void OpenedFile::close_all() {
  close_fd(reader_);
  close_fd(entry_);
}

base::Result<FileFacts> OpenedFile::facts() const {
  struct stat info {};
  if (::fstat(entry_, &info) != 0) return system_error(errno);
  return facts_of(info);
}

namespace {

constexpr std::uint32_t kNtfsMagic = 0x5346544e;  // the kernel's ntfs and ntfs3 ("NTFS")

// The type of the FUSE mount of the device `device` ("fuseblk", "fuse.fusefat"...), from the
// process's own mount table.
std::string fuse_mount_type(dev_t device) {
  std::ifstream table("/proc/self/mountinfo");
  const std::string wanted = fmt::format("{}:{}", major(device), minor(device));
  std::string line;
  while (std::getline(table, line)) {
    // "36 35 8:17 / /media/usb rw,relatime shared:1 - fuseblk /dev/sdb1 rw,user_id=0,..."
    std::istringstream fields(line);
    std::string id, parent, numbers;
    if (!(fields >> id >> parent >> numbers) || numbers != wanted) continue;
    const auto separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream rest(line.substr(separator + 3));
    std::string type;
    rest >> type;
    return type;
  }
  return {};
}

}  // namespace

bool OpenedFile::mode_set_by_mount() const {
  struct statfs info {};
  if (::fstatfs(entry_, &info) != 0) return false;
  const auto type = static_cast<std::uint32_t>(info.f_type);
  if (type == MSDOS_SUPER_MAGIC || type == EXFAT_SUPER_MAGIC || type == kNtfsMagic) return true;
  if (type != FUSE_SUPER_MAGIC) return false;
  struct stat file {};
  if (::fstat(entry_, &file) != 0) return false;
  const std::string mount_type = fuse_mount_type(file.st_dev);
  // The FUSE drivers of these disks: ntfs-3g and exfat-fuse on a partition ("fuseblk"), or named
  // by their own type, and fusefat.
  for (std::string_view driver : {"fuseblk", "fuse.ntfs-3g", "fuse.ntfs", "fuse.exfat", "fuse.fusefat"}) {
    if (mount_type == driver) return true;
  }
  return false;
}

base::Status OpenedFile::check_readable() const {
  if (reader_ < 0) return base::err("it is not a regular file");
  return {};
}

base::Result<std::string> OpenedFile::read(std::size_t max_bytes) {
  if (auto readable = check_readable(); !readable) return std::move(readable).take_error();
  std::size_t expected = 0;
  if (auto now = facts()) expected = static_cast<std::size_t>(std::min<std::uint64_t>(now->size, max_bytes));
  return read_bounded(reader_, std::nullopt, max_bytes, expected);
}

base::Result<std::string> OpenedFile::read_at(std::uint64_t offset, std::size_t max_bytes) const {
  if (auto readable = check_readable(); !readable) return std::move(readable).take_error();
  // No file reaches past the largest signed offset; a position there is the caller's mistake, and
  // the reads must not run past it either.
  constexpr auto kLargestOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > kLargestOffset) return system_error(EINVAL);
  max_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, kLargestOffset - offset));
  std::size_t expected = 0;
  if (auto now = facts(); now && now->size > offset) {
    expected = static_cast<std::size_t>(std::min<std::uint64_t>(now->size - offset, max_bytes));
  }
  return read_bounded(reader_, offset, max_bytes, expected);
}

}  // namespace rorer_edazuri::platform
