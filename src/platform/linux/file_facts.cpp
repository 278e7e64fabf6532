#include "platform/file_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace rorer_edazuri::platform {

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
  return facts;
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

base::Result<std::string> read_small_file(const fs::path& path, std::size_t max_bytes) {
  // Opened without blocking, so that a FIFO at the path cannot hold the open; checked before a
  // byte is read.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return base::err(fmt::format("{} could not be opened: {}", path.string(), std::strerror(errno)));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return base::err(fmt::format("{} could not be examined: {}", path.string(), std::strerror(errno)));
  }
  if (!S_ISREG(info.st_mode)) return base::err(fmt::format("{} is not a regular file", path.string()));
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    return base::err(fmt::format("{} is larger than {} bytes", path.string(), max_bytes));
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::err(fmt::format("{} could not be read: {}", path.string(), std::strerror(errno)));
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    // A file that grew while it was read is still held to the limit.
    if (content.size() > max_bytes) return base::err(fmt::format("{} is larger than {} bytes", path.string(), max_bytes));
  }
  return content;
}

}  // namespace rorer_edazuri::platform
