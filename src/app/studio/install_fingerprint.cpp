/*
 * Condenses the managed install on disk into a value that can be compared to tell whether the
 * install changed. inspect_managed_install measures the executable, or the environment's
 * interpreter in its place, then adds the install id, the marker digest and the llama.cpp runtime
 * summary. Markers are built by collecting candidate files, sorting them by path and feeding their
 * facts to an FNV-1a digest, followed by the package metadata names of each site-packages folder.
 * The digest depends on the order of feeding, so a change to that order or to the fields fed makes
 * an unchanged install look different.
 */
#include "app/studio/install_fingerprint.h"

#include <algorithm>
#include <system_error>

#include "app/backend/desktop_backend_owner.h"
#include "app/studio/llama_runtime.h"
#include "base/text.h"
#include "platform/file_facts.h"

namespace rorer_edazuri::preflight::managed {

namespace {

// The files whose change means the environment changed, by name, looked for in the environment
// folder and then in its program folder.
std::vector<std::string> install_file_names(const platform::VenvLayout& layout) {
  std::vector<std::string> names = {"vozev_install_manifest.json", "pyvenv.cfg", "uv.lock", "requirements.txt",
                                    std::string(layout.python)};
  // Added when the layout's interpreter has another name, so that the same candidate is not listed
  // and counted twice.
  if (layout.python != "python") names.emplace_back("python");
  return names;
}

std::string path_text(const fs::path& path) { return base::utf8_lossy(path.string()); }

// A path that cannot be resolved is kept as given, so the item is still described.
fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  return ec ? path : resolved;
}

bool exists_on_disk(const fs::path& path) { return !path.empty() && platform::file_facts(path).has_value(); }

bool has_metadata_suffix(std::string_view name) {
  return name.ends_with(".dist-info") || name.ends_with(".egg-info");
}

// The marker digest and count over the install files and the package metadata folders.
void add_markers(ManagedInstallFingerprint& fingerprint, const fs::path& env_root, const fs::path& program_dir,
                 const platform::VenvLayout& layout) {
  const std::vector<fs::path> site_packages = site_packages_dirs(env_root, layout);
  std::vector<fs::path> candidates;
  for (const auto& folder : site_packages) candidates.push_back(folder / "vozev_cli" / "commands" / "studio.py");
  for (const auto& name : install_file_names(layout)) {
    candidates.push_back(env_root / name);
    candidates.push_back(program_dir / name);
  }
  std::vector<MarkerItem> items = marker_items(candidates);
  // Sorting makes the digest independent of the order in which candidates were listed. Candidates
  // that resolve to the same file all stay and all count.
  std::sort(items.begin(), items.end(),
            [](const MarkerItem& a, const MarkerItem& b) { return a.path_text < b.path_text; });

  Fnv1a64 digest;
  std::uint64_t count = 0;
  for (const auto& item : items) {
    digest.feed(item.path_text);
    digest.feed_u64_le(item.size);
    digest.feed_u64_le(item.mtime_ms);
    // Reveals a small file rewritten with its size and time unchanged. Without a content digest
    // nothing is fed in its place.
    if (item.content_digest) digest.feed_u64_le(*item.content_digest);
    ++count;
  }
  for (const auto& folder : site_packages) {
    auto names = dist_info_names(folder);
    if (!names) continue;
    // Directory iteration has no specified order, so unsorted names could change the digest of an
    // unchanged folder.
    std::sort(names->begin(), names->end());
    Fnv1a64 name_digest;
    for (const auto& name : *names) name_digest.feed(name);
    // The folder's path and one digest of its names form a single item. A folder that can be
    // listed but holds no package metadata therefore still counts, while an unlistable one is
    // skipped.
    digest.feed(path_text(folder));
    digest.feed_u64_le(name_digest.value());
    ++count;
  }
  // With no item found the three marker fields stay unset, which differs from any fingerprint that
  // has markers.
  if (count == 0) return;
  fingerprint.marker_path = "markers";
  // The size and time fields are reused: the first holds the number of items, the second the
  // digest rather than a time. Five files and one folder give a marker size of 6.
  fingerprint.marker_size = count;
  fingerprint.marker_mtime_ms = digest.value();
}

}  // namespace

void Fnv1a64::feed(std::string_view bytes) {
  for (char c : bytes) {
    // The cast matters where char is signed: a byte from 0x80 up would otherwise be sign-extended
    // and flip the upper bits of the state. The multiplication wraps modulo 2^64, as FNV-1a
    // expects.
    state_ ^= static_cast<unsigned char>(c);
    state_ *= kPrime;
  }
}

void Fnv1a64::feed_u64_le(std::uint64_t value) {
  char bytes[8];
  // The lowest byte goes first whatever the machine's own byte order; 258 is fed as 2, 1 and six
  // zero bytes.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  feed(std::string_view(bytes, sizeof bytes));
}

std::vector<MarkerItem> marker_items(const std::vector<fs::path>& candidates) {
  std::vector<MarkerItem> items;
  for (const auto& candidate : candidates) {
    auto facts = platform::file_facts(candidate);
    // A negative time would become a huge number in the unsigned field, so such a file is left out
    // like a missing one.
    if (!facts || facts->mtime_ms < 0) continue;
    MarkerItem item;
    item.path_text = path_text(canonical_or_same(candidate));
    item.size = facts->size;
    item.mtime_ms = static_cast<std::uint64_t>(facts->mtime_ms);
    if (facts->size <= kMarkerDigestLimit) {
      // A failed read leaves the content digest empty, and the item is kept with its path, size
      // and time.
      if (auto content = platform::read_small_file(candidate, kMarkerDigestLimit)) {
        Fnv1a64 digest;
        digest.feed(*content);
        item.content_digest = digest.value();
      }
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<std::vector<std::string>> dist_info_names(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // Nothing is returned when the folder cannot be opened, unlike the empty list of a folder
  // without metadata; add_markers counts the second but not the first.
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error partway ends the listing, and the names gathered so far are returned.
    if (ec) break;
    std::string name = base::utf8_lossy(it->path().filename().string());
    if (has_metadata_suffix(name)) names.push_back(std::move(name));
  }
  return names;
}

std::vector<fs::path> site_packages_dirs(const fs::path& root, const platform::VenvLayout& layout) {
  return platform::venv_site_packages(root, layout);
}

std::optional<ManagedInstallFingerprint> inspect_managed_install(const fs::path& bin) {
  const platform::VenvLayout& layout = platform::native_venv_layout();
  const fs::path program_dir = bin.parent_path();
  fs::path measured = bin;
  // When the executable is missing, the interpreter beside it is measured instead. bin_path below
  // still names the executable, while size and time are the interpreter's.
  if (!platform::file_facts(bin)) {
    // A bare file name has no parent folder in which to look for the interpreter.
    if (program_dir.empty()) return std::nullopt;
    measured = program_dir / layout.python;
    if (!platform::file_facts(measured)) return std::nullopt;
  }
  // Read once more: the file may have gone between the two looks.
  auto facts = platform::file_facts(measured);
  if (!facts || facts->mtime_ms < 0) return std::nullopt;

  ManagedInstallFingerprint fingerprint;
  fingerprint.bin_path = path_text(canonical_or_same(bin));
  fingerprint.bin_size = facts->size;
  fingerprint.bin_mtime_ms = static_cast<std::uint64_t>(facts->mtime_ms);
  fingerprint.studio_root_id = desktop_backend_owner::read_install_id();
  // The environment root is two levels above the executable: for /x/env/bin/tool the program
  // folder is /x/env/bin and the root /x/env.
  const fs::path env_root = program_dir.parent_path();
  if (exists_on_disk(program_dir) && exists_on_disk(env_root)) add_markers(fingerprint, env_root, program_dir, layout);
  if (auto runtime = locate_llama_runtime(env_root, process::process_env_context(), layout)) {
    fingerprint.llama_runtime = summarize_llama_runtime(*runtime, layout);
  }
  return fingerprint;
}

}  // namespace rorer_edazuri::preflight::managed
