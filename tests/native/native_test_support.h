#pragma once
// What the native path tests share: a temporary profile with its studio home, fixture files, a
// watch that tells whether anything opened or read a file, and the shell on the headless back end.

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/unique_fd.h"
#include "host/headless/test_driver.h"
#include "support/temp_home.h"

namespace rorer_edazuri::native_test {

namespace fs = std::filesystem;

// The names in a folder that were opened or read since the watch began (inotify sees every open
// for input or output, and every read; it does not see a look at an entry's facts).
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!fd_ || ::inotify_add_watch(fd_.get(), folder.c_str(), IN_OPEN | IN_ACCESS) < 0) {
      throw std::runtime_error("could not watch " + folder.string());
    }
  }
  std::set<std::string> touched() {
    alignas(inotify_event) char buffer[64 * 1024];
    while (true) {
      ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        seen_.insert(event->len > 0 ? std::string(event->name) : std::string("."));
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return seen_;
  }

 private:
  base::UniqueFd fd_;
  std::set<std::string> seen_;
};

struct NativeHome {
  testkit::TempHome home;
  fs::path profile() const { return home.home(); }
  fs::path studio() const { return home.studio_home(); }
  fs::path outputs() const { return studio() / "outputs"; }
  // A file of `size` bytes of text, made with its folder.
  fs::path file(const fs::path& path, std::size_t size = 5) const {
    testkit::write_file(path, std::string(size, 'x'));
    return path;
  }
  fs::path folder(const fs::path& path) const {
    fs::create_directories(path);
    return path;
  }
};

// Sets a file's last-write time (milliseconds since 1970; negative for before).
inline void set_mtime_ms(const fs::path& path, std::int64_t ms) {
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  times[1].tv_nsec = static_cast<long>(((ms % 1000) + 1000) % 1000) * 1000000;
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

inline std::string error_of(const host::IpcAnswer& answer) {
  return answer.kind == host::IpcAnswer::Kind::error ? answer.error : "";
}

// A JSON answer as the page receives it (records are written as text in their key order).
inline base::Json json_of(const host::IpcAnswer& answer) { return base::parse_json(answer.json_text()).value(); }

}  // namespace rorer_edazuri::native_test
