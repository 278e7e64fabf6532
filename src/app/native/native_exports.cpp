/*
 * Keeps an export alive across separate calls. begin_native_file_save asks for the destination,
 * opens a temporary file and registers it under a new token; appends write through the entry;
 * finishing takes the entry out and moves the file into place, while cancelling only takes it out.
 * Because entries are shared pointers, one that is evicted or cancelled during an append lives
 * until that append lets go. The list of finished saves has its own lock and is filled through
 * record_saved, not by finishing.
 */
#include "app/native/native_exports.h"

#include <algorithm>

#include "app/native/native_refusal.h"

namespace {
// Every refusal of this file leaves a line under this target naming its cause.
constexpr std::string_view kRefusalLog = "rorer_edazuri::native_file_dialogs";
}  // namespace

namespace rorer_edazuri {

void NativeSaveRegistry::insert(std::string token, std::shared_ptr<NativeSaveEntry> entry) {
  std::vector<std::shared_ptr<NativeSaveEntry>> evicted;
  {
    auto entries = entries_.lock();
    entries->emplace_back(std::move(token), std::move(entry));
    while (entries->size() > kMaxOpenExports) {
      // New entries are added at the back, so the front is the oldest. Its pointer is moved out
      // first, which leaves the erase nothing to destroy but an empty slot.
      evicted.push_back(std::move(entries->front().second));
      entries->erase(entries->begin());
    }
  }
  // The evicted temporary files are deleted here, outside the lock.
}

// The returned pointer is a reference of its own, and finish_native_file_save counts it as a
// writer still at work.
std::shared_ptr<NativeSaveEntry> NativeSaveRegistry::lookup(std::string_view token) {
  auto entries = entries_.lock();
  auto found = std::find_if(entries->begin(), entries->end(), [&](const auto& pair) { return pair.first == token; });
  return found == entries->end() ? nullptr : found->second;
}

std::shared_ptr<NativeSaveEntry> NativeSaveRegistry::take(std::string_view token) {
  std::shared_ptr<NativeSaveEntry> taken;
  auto entries = entries_.lock();
  // Search and removal happen under one lock, so of two calls racing for the same token only one
  // gets the entry.
  auto found = std::find_if(entries->begin(), entries->end(), [&](const auto& pair) { return pair.first == token; });
  if (found == entries->end()) return nullptr;
  taken = std::move(found->second);
  entries->erase(found);
  return taken;
}

void NativeSaveRegistry::discard_all() {
  std::vector<std::pair<std::string, std::shared_ptr<NativeSaveEntry>>> dropped;
  {
    auto entries = entries_.lock();
    // The swap empties the registry at once; the files are deleted when the local list ends, after
    // the lock is released.
    dropped.swap(*entries);
  }
}

std::size_t NativeSaveRegistry::size() { return entries_.lock()->size(); }

void NativeSaveRegistry::record_saved(std::filesystem::path destination) {
  auto saved = saved_.lock();
  // A destination saved again moves to the end instead of standing twice, so the limit counts
  // distinct paths.
  std::erase(*saved, destination);
  saved->push_back(std::move(destination));
  while (saved->size() > kSavedFilesKept) saved->erase(saved->begin());
}

std::optional<std::filesystem::path> NativeSaveRegistry::saved_file(std::string_view name) {
  auto saved = saved_.lock();
  // The search runs from the back: after saves to /a/x.txt and then /b/x.txt, the name x.txt gives
  // /b/x.txt.
  auto found = std::find_if(saved->rbegin(), saved->rend(), [&](const auto& path) { return path.filename() == name; });
  if (found == saved->rend()) return std::nullopt;
  return *found;
}

namespace native_file_dialogs {

base::Result<std::optional<std::string>> begin_native_file_save(NativeSaveRegistry& registry,
                                                                host::DialogService& dialogs,
                                                                std::string_view file_name,
                                                                const std::optional<fs::path>& start_dir) {
  const std::string proposed = export_file_name(file_name);
  auto chosen = ask_save_path(dialogs, proposed, start_dir);
  if (!chosen) return std::move(chosen).take_error();
  // Cancelling is a success without a token; nothing has been created or registered yet.
  if (!chosen->has_value()) return std::optional<std::string>();
  const fs::path& destination = **chosen;
  // Opening the file before a token exists makes an unwritable folder fail here and not at the
  // first piece.
  auto temp = ExportTempFile::create(destination);
  if (!temp) return std::move(temp).take_error();
  std::string token = random_token64();
  registry.insert(token, std::make_shared<NativeSaveEntry>(NativeSaveEntry::Content{destination, std::move(*temp)}));
  return std::optional<std::string>(std::move(token));
}

base::Status append_native_file_save_chunk(NativeSaveEntry& entry, std::string_view bytes) {
  auto content = entry.content.lock();
  if (content.was_poisoned() || content->broken) return native_refusal::refuse(kRefusalLog, std::string(kHandleUnavailableText));
  bool broken = false;
  // The entry's lock is held for the write, so pieces of one export cannot interleave. A failed
  // piece that was cut off again leaves broken false, and the caller may send it once more.
  auto written = content->file.append(bytes, &broken);
  if (broken) content->broken = true;
  return written;
}

base::Result<fs::path> finish_native_file_save(NativeSaveRegistry& registry, std::string_view token) {
  // The entry leaves the registry before anything else is tried, so a failed finish cannot be
  // repeated: the token is gone, and the temporary file goes with the last reference.
  std::shared_ptr<NativeSaveEntry> entry = registry.take(token);
  if (!entry) return native_refusal::refuse(kRefusalLog, std::string(kExportGoneText));
  // Out of the registry nobody can take a new reference: another holder is an append still at work,
  // and the export it writes cannot be finished whole (it goes once that append lets go).
  if (entry.use_count() > 1) return native_refusal::refuse(kRefusalLog, std::string(kStillWritingText));
  // Declared after entry, so the lock is released before the last reference can destroy the mutex
  // it belongs to.
  auto content = entry->content.lock();
  if (content.was_poisoned() || content->broken) return native_refusal::refuse(kRefusalLog, std::string(kHandleUnavailableText));
  if (auto committed = content->file.commit(); !committed) return std::move(committed).take_error();
  return content->destination;
}

void cancel_native_file_save(NativeSaveRegistry& registry, std::string_view token) {
  // The temporary file goes with the last reference: here, or when a running append ends.
  (void)registry.take(token);
}

}  // namespace native_file_dialogs
}  // namespace rorer_edazuri
