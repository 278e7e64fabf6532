#include "platform/file_facts.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/fs.h"

namespace rorer_edazuri::platform {

bool read_refused(const std::filesystem::path& path) { return ::access(path.c_str(), R_OK) != 0 && errno == EACCES; }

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
  auto read = base::read_small_file(path, {max_bytes, base::Links::follow});
  if (!read) return std::move(read).take_error();
  if (!read->has_value()) return base::err(fmt::format("{} does not exist.", path.string()));
  return std::move(**read);
}

}  // namespace rorer_edazuri::platform
