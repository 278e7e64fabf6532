/*
 * Saves bytes handed over by the front end as a finished download and answers with its list id,
 * final name and mark result. save_page_file resolves the download folder, then writes either
 * where the save dialog says or under the first free name; both ways give one final path, which is
 * marked and then recorded. The free-name way takes the same placement lock as staged downloads,
 * so the two cannot pick one name at once.
 */
#include "app/browser_net/downloads/download_save.h"

#include <filesystem>
#include <mutex>

#include "app/browser_net/downloads/download_folder.h"
#include "app/browser_net/downloads/download_list.h"
#include "app/browser_net/downloads/download_marks.h"
#include "app/browser_net/downloads/download_prompts.h"
#include "app/native/native_file_dialogs.h"
#include "base/text.h"

namespace rorer_edazuri::browser_downloads {

namespace fs = std::filesystem;
namespace nfd = native_file_dialogs;

namespace {

bool visible_ascii_or_tab(std::string_view text) {
  // Read as unsigned, so a UTF-8 "é" is 0xC3 0xA9, both above 0x7e, and the text is refused.
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// Writes the bytes under the name or its first free variant, never replacing a file: two saves
// of one name at once, or another program, cannot overwrite each other.
base::Result<fs::path> write_under_free_name(BrowserDownloads& state, const fs::path& folder, const std::string& name,
                                             std::string_view bytes) {
  std::lock_guard<std::mutex> placing(state.placement_lock);
  // Keeps the latest "name taken" error, which is the answer when every attempt loses its name.
  base::Error last = base::err("");
  for (int attempt = 0; attempt < kPlacementAttempts; ++attempt) {
    auto destination = nfd::unique_destination_path(folder, name);
    if (!destination) return std::move(destination).take_error();
    auto temp = nfd::ExportTempFile::create(*destination);
    if (!temp) return std::move(temp).take_error();
    if (auto written = temp->append(bytes); !written) return std::move(written).take_error();
    bool taken = false;
    auto committed = temp->commit_without_replacing(&taken);
    if (committed) return *destination;
    if (!taken) return std::move(committed).take_error();
    last = std::move(committed).take_error();
  }
  return last;
}

}  // namespace

std::optional<base::Url> usable_source(const std::optional<std::string>& header) {
  if (!header || header->empty() || !visible_ascii_or_tab(*header)) return std::nullopt;
  auto url = base::Url::parse(*header);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return std::nullopt;
  return std::move(*url);
}

base::Result<std::optional<base::OrderedJson>> save_page_file(host::AppHandle& app, BrowserDownloads& state,
                                                              const PageFile& file) {
  // An unusable address does not stop the save; the file is just left unmarked.
  const auto source = usable_source(file.source);
  auto folder = resolve_download_folder(app, state);
  // The dialog starts in this folder, so a folder that cannot be resolved fails the save even when
  // the user would pick the place.
  if (!folder) return std::move(folder).take_error();
  const std::string name = nfd::export_file_name(file.requested_name);
  fs::path final_path;
  if (file.ask) {
    auto chosen = nfd::ask_save_path(app.dialogs(), name, *folder);
    if (!chosen) return std::move(chosen).take_error();
    // Success with an empty value: the user cancelled, and nothing has been written or recorded.
    if (!chosen->has_value()) return std::optional<base::OrderedJson>();
    auto written = nfd::write_file_via_temp(*chosen, file.bytes);
    if (!written) return std::move(written).take_error();
    final_path = **chosen;
  } else {
    auto written = write_under_free_name(state, *folder, nfd::sanitize_file_name(name), file.bytes);
    if (!written) return std::move(written).take_error();
    final_path = std::move(*written);
  }
  // Three answers are possible: null without a usable source, false when the mark could not be
  // written, true when it was.
  base::OrderedJson marked = nullptr;
  if (source) marked = browser_webview::mark_downloaded_file(final_path, *source);
  const std::string saved_name = base::utf8_lossy(final_path.filename().native());
  base::OrderedJson answer;
  answer["id"] = record_finished_download(app, state, final_path);
  answer["name"] = saved_name;
  answer["marked"] = marked;
  return std::optional<base::OrderedJson>(std::move(answer));
}

}  // namespace rorer_edazuri::browser_downloads
