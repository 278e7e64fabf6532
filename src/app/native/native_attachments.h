#pragma once
// Chat attachments read inline: the MIME typing of local files, the size caps by type, and the
// reading of a registered attachment, re-checked, opened without following a link, compared with
// what was registered (size, time and identity), read within its cap, and refused when its bytes
// are not what its extension claims.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/native/native_intake_state.h"
#include "base/result.h"

namespace rorer_edazuri::native_intents {

inline constexpr std::uint64_t kTextCap = 20'971'520;
inline constexpr std::uint64_t kAudioCap = 26'214'400;
inline constexpr std::uint64_t kDocumentCap = 52'428'800;
// 192 bytes short of 72 MiB.
inline constexpr std::uint64_t kVideoCap = 75'497'280;

inline constexpr std::string_view kReaderStoppedText = "Image attachment reader stopped unexpectedly.";

// The type a file is attached as, by its name: a well-known text name, then the MIME table, the
// text list, the document and binary lists; none for anything else.
std::optional<std::string> mime_type_for_path(const std::filesystem::path& path);
// The type by name and content: transport streams and sound-only 3GP files are told by their bytes.
std::optional<std::string> attachment_mime_type(const std::filesystem::path& path, std::string_view content);
// Why content of this extension is refused though its name has a type (a binary property list, a
// VobSub picture stream, a tracker or compiled Fortran module), or nothing.
std::optional<std::string_view> content_refusal(std::string_view ext, std::string_view content);
// The type by name and content, Office templates in the old compound format included.
std::optional<std::string> content_mime_type(const std::filesystem::path& path, std::string_view content);
// The final cap of a type: audio 25 MiB, video 75,497,280 bytes, anything else 20 MiB.
std::uint64_t attachment_size_limit(std::string_view mime_type);

struct InlineFile {
  std::string name;
  std::string mime_type;
  std::string content;
};

// Reads the attachment of `grant` (which allows attach), on the blocking pool. `before_open` runs
// between the re-check and the open: the moment another file could take the path's place.
base::Result<InlineFile> read_attachment_blocking(const NativePathGrant& grant,
                                                  const std::function<void()>& before_open = {});

// The answer {"name", "mimeType", "base64"} as JSON text, written once: the content is encoded
// straight into it and released, so the whole file is held at most once beside its base64.
std::string inline_file_json(InlineFile file);
// The same record written at the end of `out`.
void append_inline_file_json(std::string& out, InlineFile file);

}  // namespace rorer_edazuri::native_intents
