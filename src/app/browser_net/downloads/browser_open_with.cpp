#include "app/browser_net/downloads/browser_open_with.h"

#include <mutex>
#include <system_error>

#include "app/native/native_file_dialogs.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/file_facts.h"

namespace rorer_edazuri {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyIdBytes = 16;

// Something, a file or a folder, is at `path` now (links followed).
bool something_at(const fs::path& path) {
  auto facts = platform::file_facts(path);
  return facts && (facts->type == platform::FileFacts::Type::regular ||
                   facts->type == platform::FileFacts::Type::directory);
}

}  // namespace

namespace browser_open_with {

std::string copy_id(std::string_view safe_name, std::string_view content) {
  base::Sha256 hash;
  hash.update(safe_name);
  hash.update(std::string_view("\0", 1));
  hash.update(content);
  const auto digest = hash.finish();
  return base::to_hex(std::span<const std::uint8_t>(digest.data(), kCopyIdBytes));
}

std::string safe_copy_name(std::string_view requested_name) {
  return native_file_dialogs::sanitize_file_name(native_file_dialogs::export_file_name(requested_name));
}

base::Result<LocalCopy> make_local_copy(LocalCopyRegistry& registry, const fs::path& cache_dir,
                                        std::string_view requested_name, std::string_view content) {
  const std::string name = safe_copy_name(requested_name);
  const fs::path base_folder = cache_dir / std::string(kOpenWithFolder);
  // The copies of earlier runs go before the first copy of this one is written. Later copies wait
  // for the clean-up, so it cannot take a copy of this run with it.
  std::call_once(registry.open_with_cleaned, [&] {
    std::error_code ignored;
    fs::remove_all(base_folder, ignored);  // never follows a link inside
  });

  LocalCopy copy{copy_id(name, content), {}};
  const fs::path folder = base_folder / copy.id;
  copy.path = folder / name;
  // The same name and bytes were copied before: the file there is this copy already.
  if (!something_at(copy.path)) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return base::err(error.message());
    // Written beside its place, flushed and renamed into it: a crash leaves no half copy.
    base::AtomicWriteOptions options;
    options.create_folder = false;
    if (auto written = base::atomic_write(copy.path, content, options); !written) {
      return std::move(written).take_error();
    }
  }
  registry.copies.lock()->insert_or_assign(copy.id, copy.path);
  return copy;
}

base::OrderedJson local_copy_record(const LocalCopy& copy) {
  return base::OrderedJson{{"id", copy.id}, {"path", base::utf8_lossy(copy.path.native())}};
}

}  // namespace browser_open_with

namespace browser_downloads {

base::Result<fs::path> resolve_existing_file(LocalCopyRegistry& registry, std::string_view id) {
  constexpr std::string_view kLog = "rorer_edazuri::browser_downloads";
  auto copies = registry.copies.lock();
  auto found = copies->find(std::string(id));
  if (found == copies->end()) {
    log::info(kLog, "Refused a local copy: no copy of this run has its id.");
    return base::err(std::string(kNoLongerThereText));
  }
  // The look at the disk happens under the lock, so the answer is about the registered copy.
  if (!something_at(found->second)) {
    log::info(kLog, "Refused the local copy {}: it was moved or deleted.", base::printable_line(found->second.native()));
    return base::err(std::string(kNoLongerThereText));
  }
  return found->second;
}

}  // namespace browser_downloads

}  // namespace rorer_edazuri
