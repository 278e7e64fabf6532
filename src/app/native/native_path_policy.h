#pragma once
// Whether a local path that reaches the shell (from a dialog, a drop or a registration) may be
// offered to the front end and the backend, as what kind of thing, and with which rights.
//
// Every intake runs one common inspection: it refuses network paths, NUL characters, symbolic
// links and special files, resolves the canonical path and records the file's identity. A check per
// kind (GGUF models, training datasets, chat attachments, artifacts in the studio's own folders)
// then fixes the kind, the operations and the extension rules. The checks keep nothing, take no
// lock and read the file system afresh each time; the intake state runs the same check again on
// every use of a token, so a path that changed meanwhile is caught. Nothing a check names is ever
// opened: it only looks at the entries.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/native/native_types.h"
#include "base/result.h"

namespace rorer_edazuri {

// What every check answers for a path it accepts.
struct InspectedNativePath {
  std::filesystem::path canonical_path;  // every later access and comparison uses it
  std::string display_label;             // at most 160 characters
  NativePathKind kind = NativePathKind::artifact;
  NativePathType path_type = NativePathType::file;
  std::vector<NativePathOperation> allowed_operations;
  std::optional<std::uint64_t> size_bytes;   // absent for a folder
  std::optional<std::uint64_t> modified_ms;  // absent for a time before 1970
  std::string device_id;                     // lower-case hexadecimal
  std::string file_id;                       // lower-case hexadecimal
};

namespace native_path_policy {

// The texts of the refusals, as the front end receives them.
inline constexpr std::string_view kNetworkPathText = "Network paths are not supported for native intake.";
inline constexpr std::string_view kNulText = "Path contains invalid NUL characters.";
inline constexpr std::string_view kSymlinkText = "Symlink paths are not supported for native intake.";
inline constexpr std::string_view kSpecialFileText = "Special files are not supported.";
inline constexpr std::string_view kNoHomeText = "Could not determine home directory.";
inline constexpr std::string_view kSensitiveFolderText =
    "Sensitive system or application folders cannot be linked as document sources.";

// The test of the path's text alone: network forms ("\\server", "//server", "\\?\UNC\...") and NUL
// characters. It runs on the text the caller passed, before any call to the system, and again on
// the canonical path.
base::Status check_intake_path_text(std::string_view path_text);

// The common inspection: kind artifact, operations [reveal].
base::Result<InspectedNativePath> inspect_intake_path(const std::filesystem::path& path);

base::Result<InspectedNativePath> check_model_path(const std::filesystem::path& path);
base::Result<InspectedNativePath> check_dataset_path(const std::filesystem::path& path);
base::Result<InspectedNativePath> check_attachment_path(const std::filesystem::path& path);
// The path must lie in the purpose's folder of the effective studio home.
base::Result<InspectedNativePath> check_artifact_path(ArtifactPurpose purpose, const std::filesystem::path& path);
// The check named by `check`.
base::Result<InspectedNativePath> run_intake_check(NativeIntakeCheck check, const std::filesystem::path& path);

// The folder rules a document folder meets after the inspection: a folder, not a file-system
// root, no credential folder on the way, not the home folder nor a folder that holds it, and
// neither inside nor around the application's and the system's own folders.
base::Status check_document_folder(const InspectedNativePath& inspected);

// The text after the last "." of the final component; none when there is no ".", when the only
// one leads the name (".gitignore"), for ".." and for a name that is not UTF-8. Not lowered.
std::optional<std::string> extension_of(const std::filesystem::path& path);
// The extension lowered (ASCII), as every list lookup takes it.
std::optional<std::string> lower_extension_of(const std::filesystem::path& path);
// One of the 48 well-known text file names, after lowering and dropping copy suffixes
// ("Makefile (2)", "LICENSE - Copy", "README copy 3").
bool is_well_known_text_name(const std::filesystem::path& path);
// The final component as the user sees it: control characters as spaces, trimmed, at most 160
// characters; "Selected path" when nothing is left or there is no name (a root).
std::string display_label(const std::filesystem::path& canonical);

}  // namespace native_path_policy
}  // namespace rorer_edazuri
