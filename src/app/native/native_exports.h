#pragma once
// Chunked exports: the user chooses a destination once, the front end sends the content in pieces
// of at most 8 MiB, then finishes (the temporary file is flushed and moved over the destination)
// or cancels. The open exports live in NativeSaveRegistry under random tokens that only the front
// end knows; at most eight are kept, a ninth evicts the oldest.
//
// An entry is shared: the registry holds one reference, a running append or finish another. The
// registry's lock is held for list work only; an entry's own lock for the write of one piece.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/native/native_file_dialogs.h"
#include "base/result.h"
#include "base/sync.h"

namespace rorer_edazuri {

inline constexpr std::size_t kMaxOpenExports = 8;
// The saves of a run whose place a page may still ask for.
inline constexpr std::size_t kSavedFilesKept = 16;

// One open export: its destination and the temporary file beside it. Dropping the last reference
// closes and deletes the temporary file unless it was moved into place.
struct NativeSaveEntry {
  struct Content {
    std::filesystem::path destination;
    native_file_dialogs::ExportTempFile file;
    // A failed write whose bytes could not be taken back: the file's content is unknown.
    bool broken = false;
  };
  explicit NativeSaveEntry(Content content) : content(std::move(content)) {}
  base::Mutex<Content> content;
};

class NativeSaveRegistry {
 public:
  // Adds an export; the oldest go while more than eight are held (their temporary files with them,
  // once no job holds them).
  void insert(std::string token, std::shared_ptr<NativeSaveEntry> entry);
  // The export of `token`, which stays registered; nothing when none has it.
  std::shared_ptr<NativeSaveEntry> lookup(std::string_view token);
  // Takes the export of `token` out; nothing when none has it.
  std::shared_ptr<NativeSaveEntry> take(std::string_view token);
  // Drops every open export, deleting their temporary files (the application is ending).
  void discard_all();
  std::size_t size();

  // Where this run's saves went, newest last: a page that saved a file may learn its folder and
  // have it shown by the file's name, and for no other path.
  void record_saved(std::filesystem::path destination);
  // The newest save of that file name; nothing when this run saved none.
  std::optional<std::filesystem::path> saved_file(std::string_view name);

 private:
  base::Mutex<std::vector<std::pair<std::string, std::shared_ptr<NativeSaveEntry>>>> entries_;
  base::Mutex<std::vector<std::filesystem::path>> saved_;
};

namespace native_file_dialogs {

inline constexpr std::string_view kExportGoneText = "That native export is no longer available.";
inline constexpr std::string_view kHandleUnavailableText = "Native export handle is unavailable.";
inline constexpr std::string_view kStillWritingText = "Native export is still being written.";

// Asks for the destination of `file_name` (starting in `start_dir`) and opens its temporary file;
// the token, or nothing when the user cancels.
base::Result<std::optional<std::string>> begin_native_file_save(NativeSaveRegistry& registry,
                                                                host::DialogService& dialogs,
                                                                std::string_view file_name,
                                                                const std::optional<fs::path>& start_dir);
// Appends one piece to the export `entry` (looked up by the caller's request check).
base::Status append_native_file_save_chunk(NativeSaveEntry& entry, std::string_view bytes);
// Flushes and moves the export of `token` into place; the saved file's destination.
base::Result<fs::path> finish_native_file_save(NativeSaveRegistry& registry, std::string_view token);
// Abandons the export of `token`, if there is one.
void cancel_native_file_save(NativeSaveRegistry& registry, std::string_view token);

}  // namespace native_file_dialogs
}  // namespace rorer_edazuri
