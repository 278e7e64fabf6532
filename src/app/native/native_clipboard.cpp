#include "app/native/native_clipboard.h"

#include <algorithm>

#include "app/native/native_content_sniffing.h"
#include "app/native/native_path_policy.h"
#include "app/native/native_refusal.h"
#include "base/text.h"
#include "platform/file_facts.h"

namespace {
// Every refusal of this file leaves a line under this target naming its cause.
constexpr std::string_view kRefusalLog = "rorer_edazuri::native_clipboard";
}  // namespace

namespace rorer_edazuri::native_clipboard {

namespace fs = std::filesystem;
namespace policy = native_path_policy;
using native_intents::InlineFile;
using platform::FileFacts;

namespace {

// The cap a file is read under before its content is known.
std::uint64_t reading_cap(std::string_view ext, std::string_view name_type) {
  if (ext == "3gp" || policy::is_transport_stream_extension(ext)) return native_intents::kVideoCap;
  return native_intents::attachment_size_limit(name_type);
}

// The file at `path` when it is one to answer within `remaining` bytes.
std::optional<InlineFile> load_one(const fs::path& path, std::uint64_t remaining) {
  if (!path.has_filename() || path.filename() == "." || path.filename() == "..") return std::nullopt;
  const auto name_type = native_intents::mime_type_for_path(path);
  if (!name_type) return std::nullopt;
  const std::string ext = policy::lower_extension_of(path).value_or("");
  const std::uint64_t limit = std::min(reading_cap(ext, *name_type), remaining);
  // Opened without following a link and without blocking: a pipe or a device is only looked at.
  auto file = platform::OpenedFile::open(path, platform::OpenedFile::FinalLink::refuse);
  if (!file) return std::nullopt;
  auto facts = file->facts();
  if (!facts || facts->type != FileFacts::Type::regular || facts->size == 0 || facts->size > limit) return std::nullopt;
  // One byte beyond the limit tells a file that grew meanwhile.
  auto content = file->read(static_cast<std::size_t>(limit) + 1);
  if (!content || content->empty() || content->size() > limit) return std::nullopt;
  if (native_intents::content_refusal(ext, *content)) return std::nullopt;
  auto type = native_intents::content_mime_type(path, *content);
  if (!type) return std::nullopt;
  if (content->size() > std::min(native_intents::attachment_size_limit(*type), remaining)) return std::nullopt;
  return InlineFile{base::utf8_lossy(path.filename().native()), std::move(*type), std::move(*content)};
}

}  // namespace

base::Result<std::vector<fs::path>> read_file_list(host::ClipboardService& clipboard) {
  auto paths = clipboard.read_files();
  if (!paths) return native_refusal::refuse(kRefusalLog, std::string(kHeldText));
  if (paths->empty()) return native_refusal::refuse(kRefusalLog, std::string(kNoFilesText));
  if (paths->size() > kMaxClipboardPaths) paths->resize(kMaxClipboardPaths);
  return std::move(*paths);
}

base::Result<std::vector<InlineFile>> load_files(const std::vector<fs::path>& paths) {
  std::vector<InlineFile> accepted;
  std::uint64_t remaining = kClipboardBudget;
  for (std::size_t k = 0; k < paths.size() && k < kMaxClipboardPaths; ++k) {
    if (remaining == 0 || accepted.size() == kMaxClipboardFiles) break;
    auto file = load_one(paths[k], remaining);
    if (!file) continue;
    remaining -= file->content.size();
    accepted.push_back(std::move(*file));
  }
  if (accepted.empty()) return native_refusal::refuse(kRefusalLog, std::string(kNoReadableFilesText));
  return accepted;
}

std::string files_json(std::vector<InlineFile> files) {
  // Written once, at its final size: each file is encoded straight into the answer and released,
  // so the files are never held beside more than the answer itself.
  std::size_t size = 2;
  for (const auto& file : files) size += (file.content.size() + 2) / 3 * 4 + file.name.size() * 6 + 64;
  std::string text;
  text.reserve(size);
  text += '[';
  for (auto& file : files) {
    if (text.size() > 1) text += ',';
    native_intents::append_inline_file_json(text, std::move(file));
  }
  text += ']';
  return text;
}

base::Result<std::string> read_png(host::ClipboardService& clipboard) {
  auto png = clipboard.read_png();
  if (!png) return native_refusal::refuse(kRefusalLog, std::string(kHeldText));
  if (!png->has_value() || (*png)->size() > kMaxClipboardPng) return std::string();
  return std::move(**png);
}

}  // namespace rorer_edazuri::native_clipboard
