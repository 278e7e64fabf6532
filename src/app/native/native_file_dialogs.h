#pragma once
// What every native save shares: the names (a proposed export name, a safe name, a log archive's
// name, a free name in a folder), the temporary file beside a destination that is written, flushed
// and moved into place, the remembered folder of the last save, the random pieces of export and
// import tokens, and the save dialog of a one-shot save.
//
// Names arrive in Windows form from the front end, so a requested name is read as a Windows path.
// Everything here blocks on the file system: call it from the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "host/services.h"
#include "platform/owned_files.h"

namespace rorer_edazuri::native_file_dialogs {

namespace fs = std::filesystem;

inline constexpr std::string_view kDefaultExportName = "vozev-export.json";
inline constexpr std::string_view kDefaultLogArchiveName = "vozev-logs.zip";
// The answer for a saved file whose name is not valid text.
inline constexpr std::string_view kUnnamedExport = "export";
inline constexpr std::string_view kSaveDialogTitle = "Save BRIX Bot export";
inline constexpr std::string_view kSaveDialogClosedText = "Save dialog closed unexpectedly.";
inline constexpr std::string_view kNotLocalText = "Only local filesystem paths are supported.";
inline constexpr std::string_view kSaveDirFileName = "last-save-dir.txt";
inline constexpr std::string_view kTempPrefix = ".vozev-export-";
// How many taken random names the temporary file tries before giving up.
inline constexpr int kTempNameAttempts = 64;
inline constexpr int kHighestFreeNameNumber = 999;

// A name any file system of the user accepts: control, direction-changing and reserved characters
// replaced, trailing dots and blanks dropped, device names escaped, at most 240 bytes.
std::string sanitize_file_name(std::string_view name);
// The last name of a requested Windows path, unchanged; "vozev-export.json" when it has none.
std::string export_file_name(std::string_view requested);
// The archive name of a log export: the requested name's last part when it is a plain ".zip" name,
// else "vozev-logs.zip".
std::string log_export_file_name(std::string_view requested);
// `name` in `folder`, or its first free variant "stem (n).ext" for n = 2 to 999. It only looks.
base::Result<fs::path> unique_destination_path(const fs::path& folder, std::string_view name);
// The next variant after `taken` was found taken between the look and the move.
base::Result<fs::path> next_free_destination(const fs::path& folder, std::string_view name, int after);
// A saved path as the user reads it: canonical where it can be, as text.
std::string display_path(const fs::path& path);
// The saved file's name for the answer, or "export" when it has none or it is not valid text.
std::string saved_file_name(const fs::path& destination);

// The folder of the last save, when the configuration folder is known and the folder still exists.
std::optional<fs::path> load_save_dir(const std::optional<fs::path>& config_dir);
// Remembers the saved file's folder; every failure is ignored (the save has already succeeded).
void remember_save_dir(const fs::path& config_dir, const fs::path& saved_file);

// One piece of a token: 16 lower-case hexadecimal digits of a random 64-bit value.
std::string random_hex64();
// An export or import token: four pieces, 64 characters.
std::string random_token64();

// The temporary file of a save, beside its destination, named ".vozev-export-" and six random
// letters or digits. Dropping it closes the file and deletes it unless it was moved into place.
class ExportTempFile {
 public:
  // "Failed to prepare <destination>: <error>" when it cannot be made.
  static base::Result<ExportTempFile> create(const fs::path& destination);

  ExportTempFile(ExportTempFile&& other) noexcept;
  ExportTempFile& operator=(ExportTempFile&& other) noexcept;
  ExportTempFile(const ExportTempFile&) = delete;
  ExportTempFile& operator=(const ExportTempFile&) = delete;
  ~ExportTempFile();

  const fs::path& path() const { return temp_path_; }
  const fs::path& destination() const { return destination_; }
  std::uint64_t length() const { return length_; }

  // Appends every byte. On failure the file is cut back to its length before the call, so a retried
  // piece is not written twice; when that cut fails too, `broken` is set and the file is unusable.
  // The error is "Failed to save <destination>: <error> (writing <temporary file>)".
  base::Status append(std::span<const std::uint8_t> bytes, bool* broken = nullptr);
  base::Status append(std::string_view bytes, bool* broken = nullptr);
  // Flushes to the disk and moves the file over the destination, replacing what is there.
  base::Status commit();
  // Flushes and moves to the destination only while its name is free; `name_taken` tells that
  // failure apart (the file stays, for another name).
  base::Status commit_without_replacing(bool* name_taken);
  // Aims a later commit at another destination in the same folder.
  void retarget(fs::path destination) { destination_ = std::move(destination); }

 private:
  ExportTempFile(platform::NewFile file, fs::path temp_path, fs::path destination)
      : file_(std::move(file)), temp_path_(std::move(temp_path)), destination_(std::move(destination)) {}
  base::Status flush();
  base::Error save_error(std::string_view what) const;
  void discard();

  platform::NewFile file_;
  fs::path temp_path_;
  fs::path destination_;
  std::uint64_t length_ = 0;
  bool moved_ = false;
};

// Writes `bytes` through a temporary file onto `destination`; nothing without a destination.
base::Result<std::optional<fs::path>> write_file_via_temp(const std::optional<fs::path>& destination,
                                                          std::string_view bytes);

// The native save dialog for a proposed name: its one filter, the name, the starting folder. The
// chosen path; nothing when cancelled; the dialog's errors otherwise.
base::Result<std::optional<fs::path>> ask_save_path(host::DialogService& dialogs, std::string_view proposed_name,
                                                    const std::optional<fs::path>& start_dir);

}  // namespace rorer_edazuri::native_file_dialogs
