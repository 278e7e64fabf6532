/*
 * Creates files and folders only under names that are free, and moves files without replacing what
 * is there. A NewFile comes from create_exclusive and owns its descriptor until it is closed,
 * moved from or destroyed; -1 in fd_ marks it as holding none. Folders made by create_private_dir
 * can be found again with private_dirs_of_this_user, which goes by the shape of the name and the
 * owner.
 */
#include "platform/owned_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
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
    // Kept before close and unlink, which may overwrite errno.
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

base::Status NewFile::truncate(std::uint64_t length) {
  if (fd_ < 0) return base::err("the file is closed");
  // off_t is signed, so a larger length would turn negative in the cast below.
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return base::err(base::errno_text(EFBIG));
  const auto at = static_cast<off_t>(length);
  int done = 0;
  do {
    done = ::ftruncate(fd_, at);
  } while (done != 0 && errno == EINTR);
  if (done != 0) return base::err(base::errno_text(errno));
  // ftruncate leaves the write position alone. After 100 bytes written and truncate(40), the next
  // write would land at 100 and leave zeros from 40 on; the seek makes it land at 40.
  if (::lseek(fd_, at, SEEK_SET) < 0) return base::err(base::errno_text(errno));
  return {};
}

base::Status NewFile::sync() {
  if (fd_ < 0) return base::err("the file is closed");
  if (::fsync(fd_) != 0) return base::err(base::errno_text(errno));
  return {};
}

base::Status NewFile::close() {
  if (fd_ < 0) return {};
  // Given up before the call, so a later close or the destructor can't close a number that already
  // belongs to another file. Linux frees the descriptor even when close reports EINTR, so that
  // counts as success.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return base::err(base::errno_text(errno));
  return {};
}

base::Status move_without_replacing(const fs::path& from, const fs::path& to, bool* name_taken) {
  if (name_taken != nullptr) *name_taken = false;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int code = errno;
  // A file system without the flag: a hard link is made only at a free name, then the old name goes.
  if (code == EINVAL || code == ENOSYS || code == ENOTSUP) {
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return {};
    }
    // The link's own error replaces the first one, so a name found taken here also sets
    // name_taken.
    code = errno;
  }
  if (name_taken != nullptr) *name_taken = code == EEXIST;
  return base::err(base::errno_text(code));
}

base::Result<fs::path> create_private_dir(const fs::path& parent, std::string_view prefix) {
  std::string templ = (parent / std::string(prefix)).string() + "XXXXXX";
  // mkdtemp makes the folder with mode 0700 and only under a name that was free.
  if (::mkdtemp(templ.data()) == nullptr) return base::err(base::errno_text(errno));
  return fs::path(templ);
}

std::vector<fs::path> private_dirs_of_this_user(const fs::path& parent, std::string_view prefix) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // mkdtemp fills in six characters: with the prefix "job-" only names of 10 characters pass.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
    struct stat info {};
    // lstat looks at the entry itself, so a link to a folder is left out.
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    found.push_back(it->path());
  }
  return found;
}

}  // namespace rorer_edazuri::platform
