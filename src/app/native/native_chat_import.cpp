/*
 * Lets the user pick a chat export and serves its bytes in pieces. pick_native_chat_import checks
 * the name and the kind of file, opens it and hands the open file to the registry, which answers a
 * token; read_native_chat_import_chunk turns that token back into the file for each read. The
 * registry's list is shared between calls and guarded by its mutex, which is held only to add or
 * copy an entry, not during file input. Failures are answered through native_refusal, while a
 * cancelled dialog is a success without a value.
 */
#include "app/native/native_chat_import.h"

#include <algorithm>
#include <array>

#include "app/native/native_file_dialogs.h"
#include "app/native/native_refusal.h"
#include "base/text.h"

namespace {
// Every refusal of this file leaves a line under this target naming its cause.
constexpr std::string_view kRefusalLog = "rorer_edazuri::native_file_dialogs";
}  // namespace

namespace rorer_edazuri {

namespace fs = std::filesystem;
using platform::FileFacts;

std::string ChatImportRegistry::register_import(fs::path path, platform::OpenedFile file) {
  std::string token = native_file_dialogs::random_token64();
  // Declared outside the locked block so that the entry moved into it is destroyed only after the
  // lock is released.
  std::optional<ChatImportEntry> evicted;
  {
    auto entries = entries_.lock();
    entries->push_back({token, std::move(path), std::make_shared<const platform::OpenedFile>(std::move(file))});
    // Entries stand in the order they were added, so the front is the oldest. With eight kept, the
    // push makes nine and one goes; a lookup does not move an entry back, so frequent reads do not
    // protect it.
    if (entries->size() > kMaxOpenChatImports) {
      evicted = std::move(entries->front());
      entries->erase(entries->begin());
    }
  }
  // The pushed-out file closes here, outside the lock (or later, when a read still holds it).
  return token;
}

std::optional<ChatImportEntry> ChatImportRegistry::lookup(std::string_view token) {
  auto entries = entries_.lock();
  auto found = std::find_if(entries->begin(), entries->end(), [&](const auto& entry) { return entry.token == token; });
  if (found == entries->end()) return std::nullopt;
  // The copy shares ownership of the open file, so a read can finish even if the import is pushed
  // out meanwhile.
  return *found;
}

namespace native_file_dialogs {

namespace {

constexpr std::string_view kExtensionText = "Chat import must be a .json, .jsonl, .ndjson, .csv, or .md file.";
constexpr std::array<std::string_view, 6> kImportExtensions = {"json", "jsonl", "ndjson", "csv", "md", "markdown"};

std::string shown(const fs::path& path) { return base::utf8_lossy(path.native()); }

// The text after the last dot of the final name, unless that dot begins the name.
std::optional<std::string> import_extension(const fs::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  // "chats.JSON" gives "json", while ".json" and "chats" give nothing. A name ending in a dot
  // gives an empty extension, which the list below does not hold.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!base::is_valid_utf8(ext)) return std::nullopt;
  ext = base::ascii_lower(ext);
  if (std::find(kImportExtensions.begin(), kImportExtensions.end(), ext) == kImportExtensions.end()) return std::nullopt;
  return ext;
}

}  // namespace

base::Result<std::optional<PickedChatImport>> pick_native_chat_import(ChatImportRegistry& registry,
                                                                      host::DialogService& dialogs) {
  host::FileDialog dialog;
  dialog.kind = host::FileDialog::Kind::open_file;
  dialog.title = "Import chats";
  // The filter is built from the list that import_extension checks, so the dialog and the check
  // accept the same extensions.
  dialog.filters = {{"Chat exports", std::vector<std::string>(kImportExtensions.begin(), kImportExtensions.end())}};
  host::PickOutcome outcome = dialogs.pick(dialog);
  switch (outcome.kind) {
    // An empty optional tells the caller that the user changed their mind; it is no error and
    // leaves no refusal in the log.
    case host::PickOutcome::Kind::cancelled: return std::optional<PickedChatImport>();
    case host::PickOutcome::Kind::closed: return native_refusal::refuse(kRefusalLog, "Import dialog closed unexpectedly.");
    case host::PickOutcome::Kind::non_local: return native_refusal::refuse(kRefusalLog, std::string(kNotLocalText));
    case host::PickOutcome::Kind::paths: break;
  }
  const fs::path path = outcome.paths.front();
  // The filter does not bind what the user types.
  const auto ext = import_extension(path);
  if (!ext) return native_refusal::refuse(kRefusalLog, std::string(kExtensionText));
  using FinalLink = platform::OpenedFile::FinalLink;
  auto not_a_file = [&path] { return native_refusal::refuse(kRefusalLog, "Chat import is not a file: " + shown(path)); };
  // A link is followed here and again at the open, so the user may pick a link to an export. The
  // kind is checked on what the link leads to.
  auto facts = platform::path_facts(path, FinalLink::follow);
  if (!facts) return native_refusal::refuse(kRefusalLog, "Failed to inspect " + shown(path) + ": " + facts.error());
  if (facts->type != FileFacts::Type::regular) return not_a_file();
  // Opened without blocking, and its kind checked again on the handle: a pipe put in the file's
  // place meanwhile is never opened for input.
  auto file = platform::OpenedFile::open(path, FinalLink::follow);
  if (!file) return native_refusal::refuse(kRefusalLog, "Failed to open " + shown(path) + ": " + file.error());
  auto opened = file->facts();
  if (!opened) return native_refusal::refuse(kRefusalLog, "Failed to inspect " + shown(path) + ": " + opened.error());
  if (opened->type != FileFacts::Type::regular) return not_a_file();
  const std::string file_name = path.filename().native();
  PickedChatImport picked;
  // A name that is not valid UTF-8 is replaced as a whole but keeps its kind, for example
  // "chat-import.csv".
  picked.name = base::is_valid_utf8(file_name) ? file_name : "chat-import." + *ext;
  // The size as it was at the open; it is not updated if the file grows later.
  picked.size = opened->size;
  // Registered last, so a refused pick never pushes out an earlier import.
  picked.token = registry.register_import(path, std::move(*file));
  return std::optional<PickedChatImport>(std::move(picked));
}

base::Result<std::string> read_native_chat_import_chunk(ChatImportRegistry& registry, std::string_view token,
                                                        std::uint64_t offset, std::uint64_t length) {
  // The lookup releases the registry's lock before the read starts, so a slow disk does not hold
  // up other imports.
  auto entry = registry.lookup(token);
  if (!entry) return native_refusal::refuse(kRefusalLog, std::string(kImportGoneText));
  // A longer request is cut, not refused: 10,000,000 bytes become 8,388,608, so the caller must
  // advance by the size it received. A length of 0 gives an empty answer without a read, but only
  // for a known token.
  const auto wanted = static_cast<std::size_t>(std::min(length, kMaxChatImportChunk));
  if (wanted == 0) return std::string();
  auto bytes = entry->file->read_at(offset, wanted);
  if (!bytes) return native_refusal::refuse(kRefusalLog, "Failed to read " + shown(entry->path) + ": " + bytes.error());
  return std::move(*bytes);
}

}  // namespace native_file_dialogs
}  // namespace rorer_edazuri
