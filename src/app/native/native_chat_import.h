#pragma once
// Chat imports: the user picks an exported chat history (JSON, JSON Lines, CSV or Markdown); the
// file is opened once and kept open behind a random token, and the front end reads it in chunks of
// at most 8 MiB at any offset, in any order. Neither the file nor its path crosses to the page.
// At most eight imports are kept; a ninth pushes out the oldest.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "host/services.h"
#include "platform/file_facts.h"

namespace rorer_edazuri {

inline constexpr std::size_t kMaxOpenChatImports = 8;
inline constexpr std::uint64_t kMaxChatImportChunk = 8'388'608;

struct ChatImportEntry {
  std::string token;
  std::filesystem::path path;  // as the dialog gave it; only for error texts
  // Shared with the reads in progress; each read is positioned on its own, so they need no lock.
  std::shared_ptr<const platform::OpenedFile> file;
};

class ChatImportRegistry {
 public:
  // Adds an import under a fresh token, pushing out the oldest beyond eight; the token.
  std::string register_import(std::filesystem::path path, platform::OpenedFile file);
  // A copy of the import of `token`; nothing when none has it.
  std::optional<ChatImportEntry> lookup(std::string_view token);

 private:
  base::Mutex<std::vector<ChatImportEntry>> entries_;
};

namespace native_file_dialogs {

inline constexpr std::string_view kImportGoneText = "That import is no longer available -- pick the file again.";

struct PickedChatImport {
  std::string name;
  std::uint64_t size = 0;
  std::string token;
};

// Shows the import dialog, checks and opens the chosen file and registers it; nothing on a cancel.
base::Result<std::optional<PickedChatImport>> pick_native_chat_import(ChatImportRegistry& registry,
                                                                      host::DialogService& dialogs);
// Reads up to `length` (at most 8 MiB) bytes of the import of `token` from `offset`.
base::Result<std::string> read_native_chat_import_chunk(ChatImportRegistry& registry, std::string_view token,
                                                        std::uint64_t offset, std::uint64_t length);

}  // namespace native_file_dialogs
}  // namespace rorer_edazuri
