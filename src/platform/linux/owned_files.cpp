#include "platform/owned_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "base/write_all.h"

namespace rorer_edazuri::platform {

base::Result<NewFile> NewFile::create_exclusive(const fs::path& path, unsigned mode, bool* name_taken) {
  if (name_taken != nullptr) *name_taken = false;
  // O_EXCL with O_CREAT never follows a link at the final name: an existing link is EEXIST.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    if (name_taken != nullptr) *name_taken = errno == EEXIST;
    return base::err(base::errno_text(errno));
  }
  // The umask may have taken bits away; the file gets exactly the bits asked for.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    int code = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return base::err(base::errno_text(code));
  }
  return NewFile(fd);
}

NewFile::NewFile(NewFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

NewFile::~NewFile() { (void)close(); }

base::Status NewFile::write_all(std::span<const std::uint8_t> bytes) {
  return base::write_all(fd_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

base::Status NewFile::sync() {
  if (fd_ < 0) return base::err("the file is closed");
  if (::fsync(fd_) != 0) return base::err(base::errno_text(errno));
  return {};
}

base::Status NewFile::close() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return base::err(base::errno_text(errno));
  return {};
}

base::Result<fs::path> create_private_dir(const fs::path& parent, std::string_view prefix) {
  std::string templ = (parent / std::string(prefix)).string() + "XXXXXX";
  // mkdtemp makes the folder with mode 0700 and only under a name that was free.
  if (::mkdtemp(templ.data()) == nullptr) return base::err(base::errno_text(errno));
  return fs::path(templ);
}

base::Result<std::vector<std::uint8_t>> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return base::err(base::errno_text(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int code = errno;
    ::close(fd);
    return base::err(base::errno_text(code));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return base::err(S_ISDIR(info.st_mode) ? base::errno_text(EISDIR) : "not a regular file");
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  std::uint8_t spill[64 * 1024];
  for (;;) {
    // Into the block while it has room; past its end (a file that grew meanwhile) through a small
    // buffer, so the common case never copies the block.
    const bool in_block = filled < bytes.size();
    std::uint8_t* target = in_block ? bytes.data() + filled : spill;
    std::size_t room = in_block ? bytes.size() - filled : sizeof spill;
    ssize_t n = ::read(fd, target, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return base::err(base::errno_text(code));
    }
    if (n == 0) break;
    if (!in_block) bytes.insert(bytes.end(), spill, spill + n);
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(filled);
  return bytes;
}

}  // namespace rorer_edazuri::platform
