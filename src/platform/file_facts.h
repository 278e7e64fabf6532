#pragma once
// What the file system tells about a path without opening it (its type, size, last-write time,
// identity and permissions), the whole content of a small regular file, and a file held open for
// bounded reads. The readers refuse a FIFO, a device or a folder before reading anything, so a file
// of the wrong kind planted where a file is expected can never block or flood them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
  // The file's identity: the device that holds it and its inode there. Two names with the same
  // pair are the same file; a file replaced by another (even of the same size and time) is not.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // The permission bits (read, write and execute for owner, group and others, with set-user-id,
  // set-group-id and sticky): 0755 for a typical program.
  std::uint32_t mode = 0;
};

// The file system that holds `path` (links followed) when it is not a local one: a share of
// another computer (NFS, SMB/CIFS, AFS, Ceph, 9P and the like) or a file system served by a program
// (FUSE: sshfs, cloud drives, archive mounts), named ("NFS", "CIFS", "FUSE"...). Nothing for a local
// file system; the system's words when the type cannot be read (the path is missing, say).
base::Result<std::optional<std::string>> remote_file_system(const fs::path& path);
// The name of a remote file system by the type number the system reports for it (statfs's f_type
// on Linux); nothing for any other type.
std::optional<std::string_view> remote_file_system_name(std::uint32_t type);

// The facts of what the path names, links followed; nothing when they cannot be read.
std::optional<FileFacts> file_facts(const fs::path& path);
// The facts of the path itself: a symbolic link is reported as one.
std::optional<FileFacts> link_facts(const fs::path& path);

// The whole content of a regular file (links followed) of at most `max_bytes` bytes, read through
// base's small-file reader; a missing or larger file, or anything that is not a regular file, is an
// error.
base::Result<std::string> read_small_file(const fs::path& path, std::size_t max_bytes);

// One file held open, so that what is examined is what is read, even when the name is given to
// another file meanwhile. Opening names the entry without opening it for input: a named pipe, a
// socket or a device is never opened (no writer waiting on a pipe is released, no driver is
// woken), only looked at through facts(). A regular file is then opened for reading, without
// blocking. The reads refuse anything but a regular file.
//
// Errors are the system's own words for what failed ("Permission denied"), for the caller to put
// into its own sentence.
class OpenedFile {
 public:
  // Whether a symbolic link in the final place is followed (the user chose a file through it) or
  // refused (the file must be where it was checked to be).
  enum class FinalLink { refuse, follow };

  static base::Result<OpenedFile> open(const fs::path& path, FinalLink final_link = FinalLink::refuse);

  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&& other) noexcept;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile();

  // The facts of the open file, read afresh from the handle.
  base::Result<FileFacts> facts() const;
  // Whether the file system holding the file keeps no permissions of its own (FAT, exFAT and NTFS:
  // a USB disk's, a Windows partition's), so that every file shows the mode its mount gives it and
  // an execute bit says nothing of the file. False when the system cannot tell.
  bool mode_set_by_mount() const;
  // Reads from the current position up to the end, but never more than `max_bytes` bytes: ask for
  // one byte beyond a limit to learn that a file exceeds it (it may have grown since its facts were
  // read, and some files report no size).
  base::Result<std::string> read(std::size_t max_bytes);
  // Reads up to `max_bytes` bytes starting at `offset`; fewer at the end of the file. The current
  // position is left alone, so several threads may read one file at once. An offset beyond the
  // largest a file can have is an error ("Invalid argument").
  base::Result<std::string> read_at(std::uint64_t offset, std::size_t max_bytes) const;

 private:
  OpenedFile(int entry, int reader) : entry_(entry), reader_(reader) {}
  void close_all();
  base::Status check_readable() const;

  int entry_ = -1;   // names the entry; good for its facts only
  int reader_ = -1;  // open for reading; only for a regular file
};

// The facts of `path` with a final link followed or (refuse) reported as the link itself, or the
// system's words for why they cannot be read ("No such file or directory").
base::Result<FileFacts> path_facts(const fs::path& path, OpenedFile::FinalLink final_link);

}  // namespace rorer_edazuri::platform
