#pragma once
// Files and folders the application makes for itself and nobody else may have prepared: a file
// created only when its name is free (never through a link) and a private folder only its owner
// can enter. Error texts are the operating system's.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace rorer_edazuri::platform {

namespace fs = std::filesystem;

// A file this process created, open for writing; closed (not removed) when dropped.
class NewFile {
 public:
  // Creates `path` with the permission bits `mode`, failing when anything exists at that name (a
  // symbolic link included). `name_taken` tells that failure apart from the others.
  static base::Result<NewFile> create_exclusive(const fs::path& path, unsigned mode, bool* name_taken = nullptr);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Writes every byte at the current position (the end, as long as only this writes).
  base::Status write_all(std::span<const std::uint8_t> bytes);
  // Cuts the file to `length` bytes and puts the position there, so that the next write goes on
  // from that length (after a failed write, whatever part of it landed is gone).
  base::Status truncate(std::uint64_t length);
  // Flushes the file's content to the disk.
  base::Status sync();
  // Closes the file; an error the close reports (a late write error) is returned.
  base::Status close();

 private:
  explicit NewFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Moves `from` to `to` only when nothing exists at `to` (a link included), in one step: no other
// writer can slip a file in between a look and the move. `name_taken` tells that failure apart.
base::Status move_without_replacing(const fs::path& from, const fs::path& to, bool* name_taken = nullptr);

// Creates a new folder in `parent` named `prefix` and six random characters, readable, writable and
// enterable by its owner alone (0700).
base::Result<fs::path> create_private_dir(const fs::path& parent, std::string_view prefix);
// The folders in `parent` named as create_private_dir names them (`prefix` and six characters) that
// belong to this user. A link of that name is not a folder and is left out.
std::vector<fs::path> private_dirs_of_this_user(const fs::path& parent, std::string_view prefix);

}  // namespace rorer_edazuri::platform
