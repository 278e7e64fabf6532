/*
 * Turns a registered local file into a name, a MIME type and base64 text for the chat. The name
 * alone gives a first type and a reading cap; once the bytes are in memory they can refuse the
 * file or change its type, and the final type is held to its own cap. read_attachment_blocking
 * runs these steps in order and compares the open file with its grant before it reads. The typing
 * functions keep no state and are also usable on their own, and the JSON writers take the finished
 * InlineFile and free its content as they go.
 */
#include "app/native/native_attachments.h"

#include <fmt/format.h>

#include "app/native/native_content_sniffing.h"
#include "app/native/native_intents.h"
#include "app/native/native_path_policy.h"
#include "app/native/native_refusal.h"
#include "app/native/native_vocabulary.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/file_facts.h"

namespace {
// Every refusal of this file leaves a line under this target naming its cause.
constexpr std::string_view kRefusalLog = "rorer_edazuri::native_intents";
}  // namespace

namespace rorer_edazuri::native_intents {

namespace fs = std::filesystem;
namespace policy = native_path_policy;

namespace {

constexpr std::string_view kNotInlineText = "Only chat attachments can be read inline.";
constexpr std::string_view kGoneText = "Path is no longer available.";
constexpr std::string_view kTooLargeText = "Attachment is unavailable or too large.";

base::Error fail(std::string_view text) { return native_refusal::refuse(kRefusalLog, std::string(text)); }

const native_vocabulary::Vocabulary& words() { return native_vocabulary::vocabulary(); }

std::string lower_extension(const fs::path& path) { return policy::lower_extension_of(path).value_or(""); }

// The cap a file is read under, before its content is known.
std::uint64_t reading_cap(const fs::path& path, std::string_view ext, std::string_view type) {
  // Tested before the text rules, because only the bytes can tell a transport stream from another
  // file with the same extension. The higher cap lets a large stream through, and text found under
  // such a name is held to the text cap after the read.
  if (policy::is_transport_stream_extension(ext)) return kVideoCap;
  if (policy::is_office_template_extension(ext)) return kDocumentCap;
  if (policy::is_well_known_text_name(path) || words().is_text_extension(ext)) return kTextCap;
  // Images share the 20 MiB text cap.
  if (type.starts_with("text/") || type.starts_with("image/")) return kTextCap;
  if (type.starts_with("video/")) return kVideoCap;
  // The extension test matters for documents the MIME table does not know: their type is plain
  // application/octet-stream, which none of the type tests here would match.
  if (words().is_document_extension(ext) || type.starts_with("application/vnd.oasis.opendocument.") ||
      type.starts_with("application/vnd.openxmlformats-officedocument.") ||
      type == "application/vnd.ms-excel.sheet.macroEnabled.12" || type == "application/pdf") {
    return kDocumentCap;
  }
  // Whatever is left, audio and other binary types included, is read under 25 MiB.
  return kAudioCap;
}

// The open file must be the file that was registered: same size and time, and the same file, not
// another one of that size and time moved into its place.
bool same_as_registered(const NativePathGrant& grant, const platform::FileFacts& facts) {
  if (grant.size_bytes != facts.size) return false;
  // A time before 1970 is negative and becomes no time at all, so it matches only a grant
  // registered without one.
  const std::optional<std::uint64_t> modified =
      facts.mtime_ms >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(facts.mtime_ms)) : std::nullopt;
  if (grant.modified_ms != modified) return false;
  // The ids are compared as lower-case hexadecimal text without a prefix, so inode 255 must have
  // been registered as "ff".
  return grant.device_id == fmt::format("{:x}", facts.device) && grant.file_id == fmt::format("{:x}", facts.inode);
}

}  // namespace

std::optional<std::string> mime_type_for_path(const fs::path& path) {
  if (policy::is_well_known_text_name(path)) return "text/plain";
  const auto ext = policy::lower_extension_of(path);
  if (!ext) return std::nullopt;
  // An empty answer means the table has no entry; only then do the extension lists below decide.
  if (auto type = words().mime_type(*ext); !type.empty()) return std::string(type);
  if (words().is_text_extension(*ext)) return "text/plain";
  if (words().is_document_extension(*ext) || words().is_binary_extension(*ext)) return "application/octet-stream";
  return std::nullopt;
}

// The content is asked first and the name is the fallback, so a file whose bytes show nothing
// special keeps the type of its name.
std::optional<std::string> attachment_mime_type(const fs::path& path, std::string_view content) {
  const std::string ext = lower_extension(path);
  if (policy::looks_like_transport_stream(ext, content)) return "video/mp2t";
  if (ext == "3gp" && policy::is_audio_only_3gp(content)) return "audio/3gpp";
  return mime_type_for_path(path);
}

// Expects `ext` in lower case and without its dot, as lower_extension gives it. The first match
// decides, and the texts are literals, so the returned view stays valid.
std::optional<std::string_view> content_refusal(std::string_view ext, std::string_view content) {
  if (policy::looks_like_binary_plist(ext, content)) {
    return "Binary property-list files are not supported. Convert the file to text first.";
  }
  if (policy::looks_like_vobsub(ext, content)) return "VobSub .sub files are not supported as text attachments.";
  if (policy::looks_like_tracker_module(ext, content)) {
    return "Tracker .mod audio files are not supported as text attachments.";
  }
  if (policy::looks_like_fortran_module(ext, content)) {
    return "Compiled Fortran .mod modules are not supported as text attachments.";
  }
  return std::nullopt;
}

// Old Office templates are told apart first, since the name alone could give their extension
// another type.
std::optional<std::string> content_mime_type(const fs::path& path, std::string_view content) {
  const std::string ext = lower_extension(path);
  if (policy::looks_like_ole_template(ext, content)) return std::string(policy::ole_template_mime_type(ext));
  return attachment_mime_type(path, content);
}

// Documents get no limit of their own here: application/pdf answers 20 MiB, while reading_cap
// allows 50 MiB for it.
std::uint64_t attachment_size_limit(std::string_view mime_type) {
  if (mime_type.starts_with("audio/")) return kAudioCap;
  if (mime_type.starts_with("video/")) return kVideoCap;
  return kTextCap;
}

base::Result<InlineFile> read_attachment_blocking(const NativePathGrant& grant,
                                                  const std::function<void()>& before_open) {
  if (auto rechecked = recheck_path_grant(grant, NativePathOperation::attach); !rechecked) {
    return std::move(rechecked).take_error();
  }
  const fs::path& path = grant.canonical_path;
  const auto initial = mime_type_for_path(path);
  // A name without a type is refused before the file is touched.
  if (!initial) return fail(kNotInlineText);
  const std::string ext = lower_extension(path);
  const std::uint64_t cap = reading_cap(path, ext, *initial);

  // Looks at the directory entry itself, so a link put at the canonical path is refused as no
  // regular file.
  auto entry = platform::link_facts(path);
  if (!entry || entry->type != platform::FileFacts::Type::regular) return fail(kGoneText);
  if (before_open) before_open();
  // Opened without following a final link; a pipe or a device in its place is never opened for input.
  auto file = platform::OpenedFile::open(path);
  if (!file) return fail(kGoneText);
  // These facts come from the open handle, so they describe the file that will be read, whatever
  // the path names by now.
  auto facts = file->facts();
  if (!facts) return native_refusal::refuse(kRefusalLog, "Path is no longer available: " + facts.error());
  // The size is checked before the read, so an oversized file is never loaded.
  if (facts->type != platform::FileFacts::Type::regular || facts->size > cap) return fail(kTooLargeText);
  if (!same_as_registered(grant, *facts)) return fail(kChangedText);

  // One byte beyond the cap tells a file that grew since its size was read.
  auto content = file->read(static_cast<std::size_t>(cap) + 1);
  if (!content) return native_refusal::refuse(kRefusalLog, "Could not read attachment: " + content.error());
  if (content->size() > cap) return fail(kTooLargeText);
  if (auto refusal = content_refusal(ext, *content)) return fail(*refusal);

  auto type = content_mime_type(path, *content);
  if (!type) return fail(kNotInlineText);
  // The reading cap may have been higher than the final type allows. A 30,000,000-byte file with a
  // transport stream extension is read under 75,497,280 bytes, but if its type turns out to be
  // text/plain it exceeds 20,971,520 and is refused.
  if ((type->starts_with("text/") && content->size() > kTextCap) ||
      (type->starts_with("audio/") && content->size() > kAudioCap)) {
    return fail(kTooLargeText);
  }
  // Bytes that are not UTF-8 are replaced, because the name goes into JSON text.
  std::string name = path.has_filename() ? base::utf8_lossy(path.filename().native()) : grant.display_label;
  return InlineFile{std::move(name), std::move(*type), std::move(*content)};
}

void append_inline_file_json(std::string& out, InlineFile file) {
  out += "{\"name\":" + base::dump_json(base::Json(file.name)) + ",\"mimeType\":" +
         base::dump_json(base::Json(file.mime_type)) + ",\"base64\":\"";
  // Base64 turns each started group of three bytes into four characters, so 4 bytes need (4 + 2) /
  // 3 * 4 = 8; the last 2 are for the closing quote and brace.
  out.reserve(out.size() + (file.content.size() + 2) / 3 * 4 + 2);
  // Whole groups of three bytes encode without padding, so the chunks join into one encoding.
  constexpr std::size_t kChunk = 3 * 64 * 1024;
  const std::string_view content = file.content;
  // A full chunk of 196,608 bytes gives 262,144 characters; only the last chunk can be shorter and
  // carry padding.
  for (std::size_t at = 0; at < content.size(); at += kChunk) {
    out += base::base64_encode(base::as_bytes(content.substr(at, kChunk)));
  }
  // Swapping with an empty string frees the buffer at once, which clear() need not do. `content`
  // must not be used after this.
  std::string().swap(file.content);
  out += "\"}";
}

std::string inline_file_json(InlineFile file) {
  std::string text;
  append_inline_file_json(text, std::move(file));
  return text;
}

}  // namespace rorer_edazuri::native_intents
