#pragma once
// Files the user copied in a file manager, read inline for pasting: the first 32 paths of the
// clipboard are looked at, at most 8 readable files answered, each within its type's cap and all
// within one budget of 75,497,280 bytes. They pass no path policy and get no token; what keeps the
// answer small and safe is those limits and the attachments' content refusals. A file that cannot
// be typed, opened or read, is of a refused kind, is empty or too large is left out without a word.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/native/native_attachments.h"
#include "base/result.h"
#include "host/services.h"

namespace rorer_edazuri::native_clipboard {

inline constexpr std::size_t kMaxClipboardPaths = 32;
inline constexpr std::size_t kMaxClipboardFiles = 8;
inline constexpr std::uint64_t kClipboardBudget = 75'497'280;
// A picture larger than this is no paste the page can use.
inline constexpr std::size_t kMaxClipboardPng = 20'971'520;

inline constexpr std::string_view kNoReadableFilesText = "Clipboard does not contain readable local files.";
inline constexpr std::string_view kNoFilesText =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
inline constexpr std::string_view kHeldText = "The native clipboard is not accessible due to being held by another party.";

// The clipboard's file list, the first 32 kept.
base::Result<std::vector<std::filesystem::path>> read_file_list(host::ClipboardService& clipboard);
// The readable files among `paths`, in order, within the limits.
base::Result<std::vector<native_intents::InlineFile>> load_files(const std::vector<std::filesystem::path>& paths);
// The answer: a JSON array of {"name", "mimeType", "base64"}, written once.
std::string files_json(std::vector<native_intents::InlineFile> files);
// The picture on the clipboard as PNG bytes; empty when there is none or it is larger than the cap.
base::Result<std::string> read_png(host::ClipboardService& clipboard);

}  // namespace rorer_edazuri::native_clipboard
