/*
 * Decides from a path's text and its file-system entry whether it is accepted, and answers either
 * a filled InspectedNativePath or a logged refusal. The checks per kind all start with
 * inspect_intake_path, which grants only reveal, and then replace kind and operations through
 * with_kind once their own rules pass. run_intake_check maps a stored check value back to the
 * function that runs it. The document folder rules are separate: they take a finished inspection
 * and compare normalised text against the home folder and a list of refused roots. Extension and
 * name rules draw on the shared vocabulary and expect lowered text.
 */
#include "app/native/native_path_policy.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "app/native/native_refusal.h"
#include "app/native/native_vocabulary.h"
#include "app/studio_home/studio_home.h"
#include "base/text.h"
#include "platform/file_facts.h"
#include "platform/known_folders.h"

namespace {
// Every refusal of this file leaves a line under this target naming its cause.
constexpr std::string_view kRefusalLog = "rorer_edazuri::native_path_policy";
}  // namespace

namespace rorer_edazuri::native_path_policy {

namespace fs = std::filesystem;
using FinalLink = platform::OpenedFile::FinalLink;

namespace {

constexpr std::string_view kSelectedPath = "Selected path";
constexpr std::size_t kLabelLimit = 160;

base::Error fail(std::string_view text) { return native_refusal::refuse(kRefusalLog, std::string(text)); }
base::Error fail(std::string_view prefix, const std::string& system_text) {
  return native_refusal::refuse(kRefusalLog, fmt::format("{}{}", prefix, system_text));
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string lossy(const fs::path& path) { return base::utf8_lossy(path.native()); }

const native_vocabulary::Vocabulary& words() { return native_vocabulary::vocabulary(); }

// An absent extension is on no list. The comparison is exact, so callers pass the lowered
// extension without its dot.
bool listed(const std::vector<std::string>& list, const std::optional<std::string>& ext) {
  return ext && std::find(list.begin(), list.end(), *ext) != list.end();
}

// ".csv, .json, .jsonl, .parquet": the list as the refusals spell it.
std::string dotted(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& ext : list) {
    if (!out.empty()) out += ", ";
    out += '.';
    out += ext;
  }
  return out;
}

// Works on its own copy and replaces only kind and operations; path, label, size, time and
// identity stay as the inspection recorded them.
InspectedNativePath with_kind(InspectedNativePath inspected, NativePathKind kind,
                              std::vector<NativePathOperation> operations) {
  inspected.kind = kind;
  inspected.allowed_operations = std::move(operations);
  return inspected;
}

// The artifact root of a purpose, below the studio home.
fs::path artifact_folder(ArtifactPurpose purpose) {
  switch (purpose) {
    case ArtifactPurpose::training_output: return "outputs";
    case ArtifactPurpose::export_file: return "exports";
    case ArtifactPurpose::dataset_upload: return fs::path("assets") / "datasets" / "uploads";
    case ArtifactPurpose::recipe_artifact: return fs::path("assets") / "datasets" / "recipes";
    case ArtifactPurpose::diagnostic_log: return "logs";
  }
  return "outputs";
}

// `path` is `root` or lies below it, compared component by component ("outputs-evil" is not
// below "outputs").
bool at_or_below(const fs::path& path, const fs::path& root) {
  // The walk stops at the first difference or at the end of the shorter path, so the answer is yes
  // only when the root ran out first. For root /s/outputs, /s/outputs/run matches both root
  // components after "/" and passes, while /s leaves "outputs" unmatched and fails.
  auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

// Expects a lowered name. "pid" and "auth" must match whole, while the prefix tests also take the
// files a database keeps beside itself, such as "auth.db-wal".
bool is_sensitive_state_name(const std::string& lower) {
  return lower == "pid" || lower == "auth" || lower.starts_with("auth.db") || lower.starts_with("studio.db");
}

// Drops one copy suffix or counter ("x (2)", "x copy", "x - copy 3"); false when there is none or
// nothing would be left.
bool drop_copy_suffix(std::string& text) {
  // An empty text is not a number, so "x ()" keeps its brackets.
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Replaces the text only if something remains after trimming; otherwise the text is untouched
  // and the false answer ends the caller's loop.
  auto keep_if_left = [&text](std::string candidate) {
    candidate = std::string(base::trim_end(candidate));
    if (candidate.empty()) return false;
    text = std::move(candidate);
    return true;
  };
  if (text.ends_with(')')) {
    auto open = text.rfind('(');
    // For "x (2)" the size is 5 and the bracket is at 2, so one character is taken from index 3:
    // "2".
    if (open != std::string::npos && digits(std::string_view(text).substr(open + 1, text.size() - open - 2))) {
      return keep_if_left(text.substr(0, open));
    }
  }
  // A trailing number is set aside only provisionally: "x copy 3" leaves "x copy" and goes on,
  // while "notes 3" leaves "notes", which lacks " copy", so the whole name is kept.
  std::string_view head = text;
  if (auto space = text.rfind(' '); space != std::string::npos && digits(std::string_view(text).substr(space + 1))) {
    head = std::string_view(text).substr(0, space);
  }
  if (!head.ends_with(" copy")) return false;
  std::string_view cut = head.substr(0, head.size() - 5);
  // "x - copy" has become "x -" here; dropping the dash gives "x".
  if (cut.ends_with(" -")) cut.remove_suffix(2);
  // The view points into the text being replaced, so it is copied into a string first.
  return keep_if_left(std::string(cut));
}

// The comparison form of the folder rules: lossy text without a verbatim prefix, "\" for "/", and
// ASCII letters lowered, so that a root matches however the user's folder spells it.
std::string comparison_form(const fs::path& path) {
  // For example, "/Data/Sets" becomes "\data\sets". The result serves comparison only and is not
  // used to reach a file.
  std::string text = lossy(path);
  if (text.starts_with(R"(\\?\)")) text.erase(0, 4);
  std::replace(text.begin(), text.end(), '/', '\\');
  return base::ascii_lower(text);
}

// `inner` lies inside `outer`: longer, and a separator right after `outer`.
bool lies_inside(const std::string& inner, const std::string& outer) {
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '\\';
}

// The folders that hold the application's state and the system's own files. The configuration and
// data homes stand for the roaming and local application-data folders; the system's folders for
// the Windows folder, the program folders and the shared program data.
std::vector<fs::path> refused_roots(const std::optional<fs::path>& profile) {
  std::vector<fs::path> roots;
  if (profile) {
    roots.push_back(studio_home::vozev_dir(*profile));
    if (auto custom = studio_home::read_custom_studio_home(*profile)) {
      std::error_code ec;
      // A custom studio home is listed twice, resolved and as written, since the later comparison
      // is on text and either spelling may differ from the other. If it cannot be resolved, the
      // written form still counts.
      auto canonical = fs::canonical(*custom, ec);
      if (!ec) roots.push_back(canonical);
      roots.push_back(*custom);
    }
  }
  if (auto config = platform::roaming_app_data_dir()) roots.push_back(*config);
  if (auto data = platform::local_app_data_dir()) roots.push_back(*data);
  for (const char* system : {"/etc", "/usr", "/var", "/boot", "/root", "/proc", "/sys", "/dev", "/run"}) {
    roots.emplace_back(system);
  }
  return roots;
}

}  // namespace

// Works on a lossy copy, so bytes that are not UTF-8 cannot stop the test. An empty text passes
// here and is left to the file-system calls that follow.
base::Status check_intake_path_text(std::string_view path_text) {
  const std::string text = base::utf8_lossy(path_text);
  if (text.empty()) return {};
  // Slashes are folded in a second copy, so "//server/share" is caught by the same test as
  // "\\server\share".
  std::string prefix_form = text;
  std::replace(prefix_form.begin(), prefix_form.end(), '/', '\\');
  // Must come before the plain "\\" test, because a verbatim path begins with the same two
  // characters. In "\\?\C:\m" the indexes 4, 5 and 6 hold "C", ":" and "\", so it passes; in
  // "\\?\UNC\s" index 5 holds "N", so it is refused.
  if (prefix_form.starts_with(R"(\\?\)")) {
    // Only a verbatim drive path ("\\?\C:\...") passes; "\\?\UNC\..." and volume paths do not.
    const bool drive = prefix_form.size() >= 7 && is_ascii_letter(prefix_form[4]) && prefix_form[5] == ':' &&
                       prefix_form[6] == '\\';
    if (!drive) return fail(kNetworkPathText);
  } else if (prefix_form.starts_with(R"(\\)")) {
    return fail(kNetworkPathText);
  }
  if (text.find('\0') != std::string::npos) return fail(kNulText);
  return {};
}

// Looks at the entry as given, resolves it, then looks at the result again; each step can fail
// with its own text, and no partly filled answer is returned.
base::Result<InspectedNativePath> inspect_intake_path(const fs::path& path) {
  if (auto text = check_intake_path_text(path.native()); !text) return std::move(text).take_error();
  // The link test has to run on the path as given, because resolving it would replace a link by
  // its target and hide it.
  auto entry = platform::path_facts(path, FinalLink::refuse);
  if (!entry) return fail("Path is not available: ", entry.error());
  if (entry->type == platform::FileFacts::Type::symlink) return fail(kSymlinkText);

  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail("Path could not be resolved: ", ec.message());
  if (auto text = check_intake_path_text(canonical.native()); !text) return std::move(text).take_error();
  // The entry may have been replaced between the first look and the resolving, so the canonical
  // path is tested for a link as well.
  auto own = platform::path_facts(canonical, FinalLink::refuse);
  if (!own) return fail("Path is not available: ", own.error());
  if (own->type == platform::FileFacts::Type::symlink) return fail(kSymlinkText);
  // Type, size, time and identity are all taken from this one look, so they describe the same
  // entry.
  auto facts = platform::path_facts(canonical, FinalLink::follow);
  if (!facts) return fail("Path is no longer available: ", facts.error());

  InspectedNativePath inspected;
  switch (facts->type) {
    case platform::FileFacts::Type::directory: inspected.path_type = NativePathType::directory; break;
    case platform::FileFacts::Type::regular:
      inspected.path_type = NativePathType::file;
      inspected.size_bytes = facts->size;
      break;
    default: return fail(kSpecialFileText);
  }
  // A negative time stays absent; cast to unsigned it would turn into a huge value.
  if (facts->mtime_ms >= 0) inspected.modified_ms = static_cast<std::uint64_t>(facts->mtime_ms);
  // Hexadecimal without padding: device 2049 is recorded as "801". Later comparisons depend on
  // this spelling staying the same.
  inspected.device_id = fmt::format("{:x}", facts->device);
  inspected.file_id = fmt::format("{:x}", facts->inode);
  // The label must be made before the next line moves the path away.
  inspected.display_label = display_label(canonical);
  inspected.canonical_path = std::move(canonical);
  inspected.kind = NativePathKind::artifact;
  inspected.allowed_operations = {NativePathOperation::reveal};
  return inspected;
}

base::Result<InspectedNativePath> check_model_path(const fs::path& path) {
  auto inspected = inspect_intake_path(path);
  if (!inspected) return inspected;
  // Tested before the extension, so a folder named "x.gguf" is refused as a folder.
  if (inspected->path_type == NativePathType::directory) {
    return fail("Only GGUF model files are supported for native model intake.");
  }
  // The extension is read from the canonical path, the one that is later used, and not from the
  // text the caller passed.
  if (lower_extension_of(inspected->canonical_path) != "gguf") {
    return fail("Only .gguf model files are supported for native model intake.");
  }
  return with_kind(std::move(*inspected), NativePathKind::model,
                   {NativePathOperation::validate_model, NativePathOperation::load_model, NativePathOperation::reveal});
}

base::Result<InspectedNativePath> check_dataset_path(const fs::path& path) {
  auto inspected = inspect_intake_path(path);
  if (!inspected) return inspected;
  if (inspected->path_type == NativePathType::directory) return fail("Only files can be imported as training datasets.");
  const auto& datasets = words().dataset_extensions;
  // A file without an extension is refused here too, with the same list of supported types.
  if (!listed(datasets, lower_extension_of(inspected->canonical_path))) {
    return native_refusal::refuse(kRefusalLog, "Unsupported training dataset type. Supported: " + dotted(datasets));
  }
  return with_kind(std::move(*inspected), NativePathKind::dataset,
                   {NativePathOperation::dataset_import, NativePathOperation::reveal});
}

base::Result<InspectedNativePath> check_attachment_path(const fs::path& path) {
  auto inspected = inspect_intake_path(path);
  if (!inspected) return inspected;
  if (inspected->path_type == NativePathType::directory) return fail("Only files can be attached to a chat.");
  const auto ext = lower_extension_of(inspected->canonical_path);
  // A well-known name is enough by itself, which lets in files without an extension; any other
  // name needs an extension that is present and listed.
  if (!is_well_known_text_name(inspected->canonical_path) && !(ext && words().is_attachment_extension(*ext))) {
    // The long list is written only when it is needed.
    std::string supported;
    for (const auto& group : words().attachment_groups) {
      if (!supported.empty()) supported += ", ";
      supported += dotted(group);
    }
    return native_refusal::refuse(kRefusalLog, "Unsupported attachment type. Supported: " + supported);
  }
  return with_kind(std::move(*inspected), NativePathKind::attachment,
                   {NativePathOperation::attach, NativePathOperation::reveal});
}

base::Result<InspectedNativePath> check_artifact_path(ArtifactPurpose purpose, const fs::path& path) {
  auto inspected = inspect_intake_path(path);
  if (!inspected) return inspected;
  auto profile = platform::profile_dir();
  if (!profile) return fail(kNoHomeText);
  std::error_code ec;
  // The root is resolved as well, so that both sides of the comparison are canonical even if the
  // studio home is reached through a link. A purpose folder that does not exist yet makes this
  // fail, and the artifact is refused.
  const fs::path root = fs::canonical(studio_home::effective_studio_home(*profile) / artifact_folder(purpose), ec);
  if (ec) return fail("Artifact root is not available.");
  const fs::path& canonical = inspected->canonical_path;
  if (!at_or_below(canonical, root)) return fail("Artifact path is outside the allowed artifact root.");
  // Every component counts, those above the root too: the studio's own state is never an artifact.
  for (const auto& component : canonical) {
    if (is_sensitive_state_name(base::ascii_lower(component.native()))) {
      return fail("Sensitive BRIX Bot state cannot be registered as an artifact.");
    }
  }
  // The executable list is asked without regard to the path type, so a folder whose name ends in
  // such an extension is refused too.
  const auto ext = lower_extension_of(canonical);
  if (listed(words().executable_artifact_extensions, ext)) {
    return fail("Executable artifacts cannot be registered for native open/reveal.");
  }
  // Reveal is granted to whatever got this far; open is added only for a file with a listed
  // extension, so a folder can be revealed but not opened.
  std::vector<NativePathOperation> operations{NativePathOperation::reveal};
  if (inspected->path_type == NativePathType::file && listed(words().openable_artifact_extensions, ext)) {
    operations.push_back(NativePathOperation::open);
  }
  // The local reference to the canonical path points into the value moved here and must not be
  // used afterwards.
  return with_kind(std::move(*inspected), NativePathKind::artifact, std::move(operations));
}

// Artifact checks are recognised first, by their purpose. Whatever is neither an artifact, a model
// nor a dataset runs the attachment check, so a new check value without a case of its own would be
// treated as an attachment.
base::Result<InspectedNativePath> run_intake_check(NativeIntakeCheck check, const fs::path& path) {
  if (auto purpose = artifact_purpose(check)) return check_artifact_path(*purpose, path);
  switch (check) {
    case NativeIntakeCheck::model: return check_model_path(path);
    case NativeIntakeCheck::dataset: return check_dataset_path(path);
    default: return check_attachment_path(path);
  }
}

base::Status check_document_folder(const InspectedNativePath& inspected) {
  const fs::path& folder = inspected.canonical_path;
  if (inspected.path_type != NativePathType::directory) return fail("Only folders can be linked as document sources.");
  // A root such as "/" has nothing after its root part, which is what this tests.
  if (!folder.has_relative_path()) return fail("A filesystem root cannot be linked as a document folder.");
  // One listed name anywhere on the way refuses the folder, however deep below it the chosen
  // folder lies.
  for (const auto& component : folder) {
    if (words().is_sensitive_folder_name(base::ascii_lower(component.native()))) return fail(kSensitiveFolderText);
  }
  const std::string form = comparison_form(folder);
  const auto profile = platform::profile_dir();
  if (profile) {
    // A folder that holds the home folder (/home) would link it too.
    const std::string home = comparison_form(*profile);
    if (form == home || lies_inside(home, form)) {
      return fail("The entire home folder cannot be linked as a document source.");
    }
  }
  for (const auto& root : refused_roots(profile)) {
    const std::string refused = comparison_form(root);
    // Both directions count: "/var/log" lies inside a refused root, and a folder above a refused
    // root would bring that root in with it.
    if (form == refused || lies_inside(form, refused) || lies_inside(refused, form)) return fail(kSensitiveFolderText);
  }
  return {};
}

std::optional<std::string> extension_of(const fs::path& path) {
  const std::string name = path.filename().native();
  // Without this test the second dot of ".." would be found at index 1 and give an empty extension
  // instead of none.
  if (name == ".." || !base::is_valid_utf8(name)) return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  // "a.tar.gz" gives "gz". "notes." gives an empty text, which is present and so differs from
  // having no extension.
  return name.substr(dot + 1);
}

std::optional<std::string> lower_extension_of(const fs::path& path) {
  auto ext = extension_of(path);
  if (ext) *ext = base::ascii_lower(*ext);
  return ext;
}

bool is_well_known_text_name(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || !base::is_valid_utf8(name)) return false;
  // Lowered before the loop, because drop_copy_suffix looks for " copy" in lower case.
  std::string text = base::ascii_lower(name);
  // Each successful round shortens the text, so the loop ends. "makefile - copy (2)" first becomes
  // "makefile - copy" and then "makefile".
  while (drop_copy_suffix(text)) {
  }
  return words().is_well_known_text_name(text);
}

std::string display_label(const fs::path& canonical) {
  const std::string name = canonical.filename().native();
  if (name.empty() || !base::is_valid_utf8(name)) return std::string(kSelectedPath);
  std::string shown;
  shown.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    // C0 controls and DEL are one byte; the C1 controls U+0080 to U+009F are C2 80 to C2 9F.
    if (byte < 0x20 || byte == 0x7f) {
      // One space for each control character, so words parted by a tab or line break stay apart in
      // the label.
      shown += ' ';
    } else if (byte == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
      // The second byte is skipped, so a two-byte control gives one space. The name is valid
      // UTF-8, so the following byte is at least 0x80 and only the upper bound needs a test; C2 A0
      // is kept.
      shown += ' ';
      ++i;
    } else {
      shown += name[i];
    }
  }
  // Trimmed before the cut, so that leading spaces do not use up part of the 160 characters.
  const std::string_view trimmed = base::trim(shown);
  if (trimmed.empty()) return std::string(kSelectedPath);
  return std::string(base::utf8_prefix(trimmed, kLabelLimit));
}

}  // namespace rorer_edazuri::native_path_policy
