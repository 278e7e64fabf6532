#include "support/small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace rorer_edazuri::testkit {

namespace fs = std::filesystem;

namespace {

bool private_mounts(std::string& why) {
  // Entered once for the process: a second namespace would hide the first one's mounts.
  static const std::string failure = [] {
    if (::geteuid() != 0) return std::string("a tmpfs can only be mounted as root");
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno);
    // Nothing mounted here may reach the machine's own mount table.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("making the mounts private failed: ") + std::strerror(errno);
    }
    return std::string();
  }();
  why = failure;
  return failure.empty();
}

}  // namespace

std::optional<SmallDisk> SmallDisk::mount(const fs::path& folder, std::uint64_t bytes, std::string& why) {
  if (!private_mounts(why)) return std::nullopt;
  std::error_code ec;
  fs::create_directories(folder, ec);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why = std::string("mounting a tmpfs failed: ") + std::strerror(errno);
    return std::nullopt;
  }
  return SmallDisk(folder);
}

std::optional<SmallDisk> SmallDisk::mount_fat(const fs::path& folder, const fs::path& image, std::uint64_t bytes,
                                              std::string& why) {
  if (!private_mounts(why)) return std::nullopt;
  std::error_code ec;
  fs::create_directories(folder, ec);
  {
    int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
      why = std::string("the disk image could not be made: ") + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return std::nullopt;
    }
    ::close(fd);
  }
  // The tools run in this process's mount namespace, so the mount stays the test's own.
  const std::string make = "mkfs.vfat -n TESTDISK '" + image.string() + "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) {
    why = "mkfs.vfat could not make a FAT disk (is dosfstools installed?)";
    return std::nullopt;
  }
  // The kernel's own FAT driver where the machine has it, else the FUSE one (a container's
  // kernel may come without vfat).
  const std::string quoted = "'" + image.string() + "' '" + folder.string() + "' >/dev/null 2>&1";
  if (std::system(("mount -o loop " + quoted).c_str()) != 0 && std::system(("fusefat -o rw+ " + quoted).c_str()) != 0) {
    why = "the FAT disk image could be mounted neither by the kernel nor by fusefat";
    return std::nullopt;
  }
  return SmallDisk(folder);
}

SmallDisk::SmallDisk(SmallDisk&& other) noexcept : folder_(std::move(other.folder_)) { other.folder_.clear(); }

SmallDisk::~SmallDisk() {
  if (!folder_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
}

std::uint64_t SmallDisk::fill() {
  int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::uint64_t written = 0;
  const std::vector<char> block(4096, 'x');
  // Whole pages first, then single bytes for what a partly used page still holds.
  for (std::size_t size : {block.size(), std::size_t{1}}) {
    for (;;) {
      ssize_t n = ::write(fd, block.data(), size);
      if (n <= 0) break;
      written += static_cast<std::uint64_t>(n);
    }
  }
  ::close(fd);
  return written;
}

void SmallDisk::unfill() {
  std::error_code ignored;
  fs::remove(filler(), ignored);
}

}  // namespace rorer_edazuri::testkit
