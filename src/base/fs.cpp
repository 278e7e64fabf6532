#include "base/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"

namespace rorer_edazuri::base {

namespace {

Status write_all(int fd, std::string_view contents) {
  const char* data = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_text(errno));
    }
    if (n == 0) return err("the disk accepted no more bytes");
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}
}  // namespace

Result<std::string> read_file(const fs::path& path) {
  auto contents = read_file_if_exists(path);
  if (!contents) return std::move(contents).take_error();
  if (!contents->has_value()) return err(fmt::format("The file {} does not exist.", path.string()));
  return std::move(**contents);
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return err(fmt::format("Could not open {}: {}.", path.string(), errno_text(errno)));
  }
  std::string out;
  char buffer[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return err(fmt::format("Could not read {}: {}.", path.string(), errno_text(code)));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>{std::move(out)};
}

Status atomic_write(const fs::path& path, std::string_view contents) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return err(fmt::format("Could not create the folder {}: {}.", path.parent_path().string(), ec.message()));
  }
  fs::path temp = path;
  temp += fmt::format(".tmp-{}", to_hex(random_bytes(6)));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return err(fmt::format("Could not create {}: {}.", temp.string(), errno_text(errno)));
  Status written = write_all(fd, contents);
  if (written && ::fsync(fd) != 0) written = err(errno_text(errno));
  ::close(fd);
  if (!written) {
    fs::remove(temp, ec);
    return err(fmt::format("Could not write {}: {}.", temp.string(), written.error()));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int code = errno;
    fs::remove(temp, ec);
    return err(fmt::format("Could not replace {}: {}.", path.string(), errno_text(code)));
  }
  return {};
}

bool read_bool_marker(const fs::path& path, bool default_value, std::string_view log_target) {
  auto contents = read_file_if_exists(path);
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
