/*
 * Remembers finished downloads as pairs of id and path, in memory and in a JSON file. Every lookup
 * and change goes through with_download_list, which loads the file on first use, runs the caller's
 * work under the list's lock and writes the file back when the work reports a change. New entries
 * go to the end, so the oldest are at the front and are dropped first when the list outgrows its
 * limit.
 */
#include "app/browser_net/downloads/download_list.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"

namespace rorer_edazuri::browser_downloads {

namespace fs = std::filesystem;

namespace {

// Matches what new_download_id makes, 16 bytes as 32 hexadecimal digits, and accepts upper-case
// digits too.
bool is_download_id(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// One entry of the file, or nothing when its shape is wrong.
std::optional<Entry> read_entry(const base::Json& item) {
  const base::Json *id = nullptr, *path = nullptr;
  if (item.is_object()) {
    auto found_id = item.find("id");
    auto found_path = item.find("path");
    if (found_id == item.end() || found_path == item.end()) return std::nullopt;
    id = &*found_id;
    path = &*found_path;
  } else if (item.is_array() && item.size() == 2) {
    id = &item[0];
    path = &item[1];
  } else {
    return std::nullopt;
  }
  if (!id->is_string() || !path->is_string()) return std::nullopt;
  return Entry{id->get<std::string>(), fs::path(path->get<std::string>())};
}

}  // namespace

std::string new_download_id() { return base::to_hex(base::random_bytes(16)); }

base::Result<fs::path> downloads_file_path(host::AppHandle& app) {
  auto dir = app.paths().app_local_data_dir();
  if (!dir) return std::move(dir).take_error();
  return *dir / std::string(kDownloadsFileName);
}

std::vector<Entry> parse_download_entries_text(std::string_view text) {
  auto document = base::parse_json_strict(text);
  if (!document || !document->is_array()) return {};
  std::vector<Entry> entries;
  entries.reserve(document->size());
  for (const auto& item : *document) {
    auto entry = read_entry(item);
    // One entry of the wrong shape discards the whole list, while a well-formed entry whose id is
    // not 32 hexadecimal digits is only skipped by the next line.
    if (!entry) return {};
    if (is_download_id(entry->id)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::vector<Entry> parse_download_entries(const std::optional<fs::path>& path) {
  if (!path) return {};
  auto text = base::read_small_file(*path, {.limit = kDownloadsFileLimit});
  if (!text || !text->has_value()) return {};
  return parse_download_entries_text(**text);
}

base::Status save_download_entries(const std::optional<fs::path>& path, const std::vector<Entry>& entries) {
  // With no known path there is nowhere to write, which counts as success: the list then lives in
  // memory only.
  if (!path) return {};
  auto list = base::Json::array();
  for (const auto& entry : entries) {
    const std::string& text = entry.path.native();
    // Checked before anything is written, so one path that is not UTF-8 fails the whole save and
    // leaves the file as it was.
    if (!base::is_valid_utf8(text)) {
      return base::err("The download list cannot hold " + base::utf8_lossy(text) + ": its name is not text.");
    }
    list.push_back(base::Json{{"id", entry.id}, {"path", text}});
  }
  return base::atomic_write(*path, base::dump_json(list));
}

void with_download_list(host::AppHandle& app, BrowserDownloads& state,
                        const std::function<bool(std::vector<Entry>&)>& work) {
  auto resolved = downloads_file_path(app);
  std::optional<fs::path> path;
  if (resolved) path = std::move(*resolved);
  // Held through the load, the work and the save, so two changes cannot overwrite each other's
  // file. The work must not call back into this function, which would ask for the same lock again.
  auto entries = state.entries.lock();
  if (!entries->has_value()) *entries = parse_download_entries(path);
  // Returning false from the work skips the write, which keeps plain lookups from rewriting the
  // file.
  if (work(**entries)) (void)save_download_entries(path, **entries);
}

std::string record_finished_download(host::AppHandle& app, BrowserDownloads& state, const fs::path& path) {
  std::string id = new_download_id();
  with_download_list(app, state, [&](std::vector<Entry>& entries) {
    entries.push_back(Entry{id, path});
    if (entries.size() > kMaxRemembered) {
      // Keeps the last kMaxRemembered entries: with one entry too many, exactly the first is
      // erased.
      entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kMaxRemembered));
    }
    return true;
  });
  return id;
}

std::optional<fs::path> download_path(host::AppHandle& app, BrowserDownloads& state, std::string_view id) {
  std::optional<fs::path> found;
  with_download_list(app, state, [&](std::vector<Entry>& entries) {
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
    // Copied out while the lock is held, since the entry may move or vanish once it is released.
    if (entry != entries.end()) found = entry->path;
    return false;
  });
  return found;
}

}  // namespace rorer_edazuri::browser_downloads
