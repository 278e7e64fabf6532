#pragma once
// What the file system tells about a path without opening it (its type, size and last-write time),
// and the whole content of a small regular file. The small-file reader refuses a FIFO, a device or
// a folder before reading anything, so a file of the wrong kind planted where a small state file
// belongs can never block or flood the reader.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace rorer_edazuri::platform {

// Whether the system refuses this user to read the file (its permissions, not its absence).
bool read_refused(const std::filesystem::path& path);

namespace fs = std::filesystem;

struct FileFacts {
  enum class Type { regular, directory, symlink, other };
  Type type = Type::other;
  std::uint64_t size = 0;
  // Milliseconds since 1970-01-01 UTC, truncated; negative for a time before 1970.
  std::int64_t mtime_ms = 0;
};

// The facts of what the path names, links followed; nothing when they cannot be read.
std::optional<FileFacts> file_facts(const fs::path& path);
// The facts of the path itself: a symbolic link is reported as one.
std::optional<FileFacts> link_facts(const fs::path& path);

// The whole content of a regular file (links followed) of at most `max_bytes` bytes, read through
// base's small-file reader; a missing or larger file, or anything that is not a regular file, is an
// error.
base::Result<std::string> read_small_file(const fs::path& path, std::size_t max_bytes);

}  // namespace rorer_edazuri::platform
