#pragma once
// A real FUSE mount for tests: an empty folder served by a small program of the test's own, the
// way sshfs or a cloud drive serves theirs. The mount lives in a mount namespace of a helper process,
// so it is gone when the helper ends, whatever becomes of the test; this process reaches it through
// the helper's root (/proc/<pid>/root/...).

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_home.h"

namespace rorer_edazuri::testkit {

class FuseMount {
 public:
  // A mounted folder, or nothing with `why` when this machine gives the test no FUSE (no
  // /dev/fuse, no right to mount); the caller skips the test then.
  static std::unique_ptr<FuseMount> start(std::string& why);
  ~FuseMount();
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  // The mounted folder as this process reaches it.
  std::filesystem::path path() const;

 private:
  FuseMount() = default;
  TempDir dir_;
  pid_t helper_ = -1;
};

}  // namespace rorer_edazuri::testkit
