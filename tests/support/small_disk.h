#pragma once
// A small disk for tests of what a full disk does: a tmpfs of a given size mounted on a folder, in
// a mount namespace of the test's own, so that nothing of it is seen outside the test and it goes
// with the test's process. Needs root (tests run as root; the caller skips otherwise). Call before
// any thread starts: the namespace is the calling thread's, and threads started afterwards share it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace rorer_edazuri::testkit {

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` on `folder` (made when missing); nothing with `why` when it cannot.
  static std::optional<SmallDisk> mount(const std::filesystem::path& folder, std::uint64_t bytes, std::string& why);
  // Mounts a FAT disk of `bytes` (an image file `image`, made with mkfs.vfat) on `folder`, as a
  // USB stick is: every file on it shows the mount's permissions, execute bits included. The
  // kernel's driver mounts it, or fusefat where the kernel has none.
  static std::optional<SmallDisk> mount_fat(const std::filesystem::path& folder, const std::filesystem::path& image,
                                            std::uint64_t bytes, std::string& why);

  SmallDisk(SmallDisk&& other) noexcept;
  SmallDisk& operator=(SmallDisk&&) = delete;
  ~SmallDisk();

  const std::filesystem::path& path() const { return folder_; }
  // Writes a file beside everything else until the disk has no byte left; its size in bytes.
  std::uint64_t fill();
  // Removes what fill() wrote.
  void unfill();

 private:
  explicit SmallDisk(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path filler() const { return folder_ / ".filler"; }

  std::filesystem::path folder_;
};

}  // namespace rorer_edazuri::testkit
