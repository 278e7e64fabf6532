/*
 * Finds the folder of the llama.cpp runtime and turns its contents into a short text that can be
 * compared between runs. locate_llama_runtime() tries the override variable, then the managed
 * studio root around the environment folder, then the studio home, and the first that applies
 * wins. summarize_llama_runtime() takes a located folder and joins the state of two programs with
 * the listing from describe_runtime_dir(). Nothing is kept between calls; the answers come from
 * the disk and the given context, and trouble on the way mostly ends in an empty optional.
 */
#include "app/studio/llama_runtime.h"

#include <system_error>

#include "app/studio_home/studio_home.h"
#include "base/text.h"
#include "platform/file_facts.h"
#include "platform/known_folders.h"

namespace rorer_edazuri::preflight::managed {

namespace {

constexpr std::string_view kOverrideVar = "VOZEV_LLAMA_CPP_PATH";
constexpr std::string_view kManagedOverrideVar = "VOZEV_STUDIO_MANAGED_LLAMA_CPP_PATH";
// A launcher script larger than this is not one of ours.
constexpr std::uint64_t kMaxLauncherScriptBytes = 8192;
constexpr std::size_t kMaxMasterRootBytes = 64 * 1024;
// The name hash of the runtime listing. Its multiplier is not the FNV prime: the summary format
// is fixed by what earlier runs wrote into the capability cache.
constexpr std::uint64_t kNameHashBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kNameHashMultiplier = 0x1000000001B3ull;

bool is_plain_file(const fs::path& path) {
  auto facts = platform::file_facts(path);
  return facts && facts->type == platform::FileFacts::Type::regular;
}

bool is_dir_on_disk(const fs::path& path) {
  auto facts = platform::file_facts(path);
  return facts && facts->type == platform::FileFacts::Type::directory;
}

fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  return ec ? path : resolved;
}

// Component by component, so "a/b" and "a/b/" name the same folder.
bool same_components(const fs::path& a, const fs::path& b) {
  auto ai = a.begin();
  auto bi = b.begin();
  for (;; ++ai, ++bi) {
    while (ai != a.end() && ai->empty()) ++ai;
    while (bi != b.end() && bi->empty()) ++bi;
    // Both sides must run out together: "a/b" against "a/b/c" ends one side early and answers
    // false.
    if (ai == a.end() || bi == b.end()) return ai == a.end() && bi == b.end();
    if (*ai != *bi) return false;
  }
}

// The override value as a folder: "~", "~/x" and "~user/x" against the home folder, a relative
// path against the current folder.
std::optional<fs::path> expand_override(const std::string& value, const process::EnvContext& context) {
  std::string expanded = value;
  if (!value.empty() && value[0] == '~') {
    // Only "~" and "~/x" need the home folder. Without one, "~user/x" stays as written and is then
    // taken as a relative path.
    bool own_home = value.size() == 1 || value[1] == '/' || value[1] == '\\';
    if (context.home) {
      expanded = process::expand_tilde(value, *context.home, context.user);
    } else if (own_home) {
      return std::nullopt;
    }
  }
  fs::path path(expanded);
  if (path.is_absolute()) return path;
  if (!context.current_dir) return std::nullopt;
  return fs::path(*context.current_dir) / path;
}

// A regular file in one of three places is enough: the folder itself, its build/bin, or the
// layout's own build folder.
bool holds_llama_server(const fs::path& folder, const platform::VenvLayout& layout) {
  std::string server = "llama-server" + std::string(layout.program_suffix);
  return is_plain_file(folder / server) || is_plain_file(folder / "build" / "bin" / server) ||
         is_plain_file(folder / layout.runtime_build_bin / server);
}

// A custom studio home recorded for the profile goes before the default folder. The result is only
// a path; nobody checks here that it exists.
std::optional<fs::path> studio_home_runtime() {
  auto profile = platform::profile_dir();
  if (!profile) return std::nullopt;
  if (auto custom = studio_home::read_custom_studio_home(*profile)) return *custom / "llama.cpp";
  return studio_home::vozev_dir(*profile) / "llama.cpp";
}

// Both markers of one kind must be present; a marker of one kind with the import line of the other
// does not count.
bool script_has_markers(const std::string& text) {
  auto has = [&](std::string_view needle) { return text.find(needle) != std::string::npos; };
  return (has("vozev-managed-launcher") && has("from vozev import app")) ||
         (has("vozev-studio-managed-launcher") && has("from vozev_cli import app"));
}

// A regular file of 2048 bytes gives "1:2048:0", anything else that exists starts with "0:", and a
// program without facts gives "-".
std::string program_entry(const fs::path& program) {
  auto facts = platform::file_facts(program);
  if (!facts) return "-";
  return std::string(facts->type == platform::FileFacts::Type::regular ? "1" : "0") + ":" +
         std::to_string(facts->size) + ":0";
}

}  // namespace

bool is_managed_studio_root(const fs::path& root, const platform::VenvLayout& layout) {
  if (is_plain_file(root / "share" / "studio.conf")) return true;
  if (is_plain_file(root / "bin" / ("vozev" + std::string(layout.program_suffix)))) return true;
  fs::path script = root / "bin" / "vozev.cmd";
  // The facts are those of the entry itself, so a symlink shows up as one and is refused before
  // its target is read.
  auto facts = platform::link_facts(script);
  if (!facts || facts->type == platform::FileFacts::Type::directory ||
      facts->type == platform::FileFacts::Type::symlink || facts->size > kMaxLauncherScriptBytes) {
    return false;
  }
  auto text = platform::read_small_file(script, kMaxLauncherScriptBytes);
  return text && script_has_markers(*text);
}

// The recorded folder counts only when walking up from `root` reaches it: for root /srv/a/studio,
// /srv/a is accepted and /srv/b is not. The answer is the path as recorded, not its canonical
// form.
std::optional<fs::path> read_master_root(const fs::path& root) {
  auto text = platform::read_small_file(root / "share" / ".vozev-master-root", kMaxMasterRootBytes);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  std::string_view trimmed = base::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  fs::path master(trimmed);
  if (!is_dir_on_disk(master)) return std::nullopt;
  fs::path wanted = canonical_or_same(master);
  fs::path walk = canonical_or_same(root);
  for (;;) {
    if (same_components(walk, wanted)) return master;
    fs::path up = walk.parent_path();
    // The parent of a file system root is that root again; without this test the walk would never
    // end.
    if (up.empty() || up == walk) return std::nullopt;
    walk = up;
  }
}

std::optional<std::string> describe_runtime_dir(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t links = 0;
  std::uint64_t name_sum = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto facts = platform::link_facts(it->path());
    if (!facts) continue;
    if (facts->type == platform::FileFacts::Type::symlink) {
      ++links;
    } else if (facts->type != platform::FileFacts::Type::directory) {
      ++files;
      bytes += facts->size;
    } else {
      // Subfolders are neither counted nor hashed, so adding an empty one leaves the summary as it
      // was.
      continue;
    }
    std::uint64_t hash = kNameHashBasis;
    for (char c : base::utf8_lossy(it->path().filename().string())) {
      hash ^= static_cast<unsigned char>(c);
      hash *= kNameHashMultiplier;
    }
    name_sum += hash;  // wraps: the order of the entries does not matter
  }
  // Two files of 10 and 20 bytes and one link give "2:30:1:0:" and the name sum; a link's own size
  // is not added.
  return std::to_string(files) + ":" + std::to_string(bytes) + ":" + std::to_string(links) + ":0:" +
         std::to_string(name_sum);
}

std::optional<fs::path> locate_llama_runtime(const fs::path& env_root, const process::EnvContext& context,
                                             const platform::VenvLayout& layout) {
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    return context.lookup ? context.lookup(std::string(name)) : std::nullopt;
  };
  if (auto value = lookup(kOverrideVar); value && !base::trim(*value).empty()) {
    bool managed = lookup(kManagedOverrideVar) == std::optional<std::string>("1");
    auto folder = expand_override(std::string(base::trim(*value)), context);
    // With the managed variable at exactly "1" the override is final: no server is looked for, and
    // a value that cannot be expanded ends the search with nothing. Otherwise a folder without a
    // server falls through to the next places.
    if (managed) return folder;
    if (folder && holds_llama_server(*folder, layout)) return folder;
  }
  if (env_root.filename() == "vozev_studio" && env_root.has_parent_path() && env_root.parent_path() != env_root) {
    fs::path root = env_root.parent_path();
    if (auto profile = platform::profile_dir()) {
      fs::path default_home = studio_home::profile_studio_home(*profile);
      std::error_code a, b;
      fs::path root_c = fs::canonical(root, a);
      fs::path home_c = fs::canonical(default_home, b);
      // If either path cannot be resolved, both are compared as written, since a resolved path
      // against an unresolved one could differ for the same folder.
      bool same = (a || b) ? same_components(root, default_home) : same_components(root_c, home_c);
      // The default home is left to studio_home_runtime() below, which also honours a custom home.
      // For other managed roots a valid master root owns the runtime, else the root itself does.
      if (!same && is_managed_studio_root(root, layout)) return read_master_root(root).value_or(root) / "llama.cpp";
    }
  }
  return studio_home_runtime();
}

std::optional<std::string> summarize_llama_runtime(const fs::path& runtime, const platform::VenvLayout& layout) {
  std::string programs;
  for (std::string_view name : {"llama-server", "llama-quantize"}) {
    if (!programs.empty()) programs += ",";
    programs += program_entry(runtime / (std::string(name) + std::string(layout.program_suffix)));
  }
  // The prefix tells which folder was listed, so the same contents in the build folder and in the
  // runtime folder give different texts. An example is "bin:2:30:1:0:" with the name sum, then
  // "|root:1:2048:0,-" when only the server exists.
  if (auto bin = describe_runtime_dir(runtime / layout.runtime_build_bin)) return "bin:" + *bin + "|root:" + programs;
  if (auto root = describe_runtime_dir(runtime)) return "nobin:" + *root + "|root:" + programs;
  return std::nullopt;
}

}  // namespace rorer_edazuri::preflight::managed
