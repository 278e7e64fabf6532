/*
 * Opens the system's file and folder dialogs and turns the user's choice into what the front end
 * may use: a registered model intent, a signed folder lease, a plain folder path or the text of a
 * training config. Every picker goes through ask and treats the answer in the same order: an error
 * is refused, a cancelled dialog is a success with an empty value, and only then is the path
 * checked. The model picker registers its grant last, so a refused choice leaves no token behind.
 * The save filter helper opens no dialog and only derives a filter from a file name.
 */
#include "app/native/native_pickers.h"

#include <algorithm>
#include <system_error>

#include "app/native/native_intents.h"
#include "app/native/native_path_policy.h"
#include "app/native/native_refusal.h"
#include "app/native/native_vocabulary.h"
#include "base/text.h"
#include "platform/file_facts.h"

namespace {
// Every refusal of this file leaves a line under this target naming its cause.
constexpr std::string_view kRefusalLog = "rorer_edazuri::native_intents";
}  // namespace

namespace rorer_edazuri {

namespace fs = std::filesystem;
using host::FileDialog;
using host::PickOutcome;

namespace {

base::Error fail(std::string_view text) { return native_refusal::refuse(kRefusalLog, std::string(text)); }

// What a single-choice dialog gave: the chosen local path, nothing when cancelled, or the error of
// a dialog that went away unanswered or a choice that is no local path.
struct Choice {
  // Not set together with the error; a caller must test the error first, since an empty path alone
  // does not tell a failure from a cancelled dialog.
  std::optional<fs::path> path;
  std::optional<std::string> error;
};

Choice ask(host::DialogService& dialogs, const FileDialog& dialog, std::string_view closed_text,
           std::string_view non_local_text) {
  PickOutcome outcome = dialogs.pick(dialog);
  switch (outcome.kind) {
    case PickOutcome::Kind::paths:
      // Only the first path counts, and an empty list is handled like a cancelled dialog.
      if (!outcome.paths.empty()) return {outcome.paths.front(), std::nullopt};
      return {};
    case PickOutcome::Kind::non_local: return {std::nullopt, std::string(non_local_text)};
    case PickOutcome::Kind::closed: return {std::nullopt, std::string(closed_text)};
    case PickOutcome::Kind::cancelled: break;
  }
  return {};
}

FileDialog folder_dialog(std::string_view title) {
  FileDialog dialog;
  dialog.kind = FileDialog::Kind::pick_folder;
  dialog.title = std::string(title);
  return dialog;
}

}  // namespace

namespace native_intents {

base::Result<std::optional<NativeIntent>> pick_native_model(host::DialogService& dialogs, NativeIntakeState& state,
                                                            std::uint64_t now_ms) {
  FileDialog dialog;
  dialog.kind = FileDialog::Kind::open_file;
  dialog.title = "Choose a GGUF model";
  dialog.filters = {{"GGUF models", {"gguf"}}};
  auto choice = ask(dialogs, dialog, kDialogClosedText, "Only local filesystem model paths are supported.");
  if (choice.error) return native_refusal::refuse(kRefusalLog, *choice.error);
  if (!choice.path) return std::optional<NativeIntent>();
  // The dialog's filter is no guarantee of the type, so the choice passes the full model check
  // before anything is registered.
  auto inspected = native_path_policy::check_model_path(*choice.path);
  if (!inspected) return std::move(inspected).take_error();
  // The check named here must be the one that has just run, because it is stored with the grant
  // and repeated on each use of the token.
  auto intent = issue_intent(state, *inspected, NativeSourceKind::dialog, NativeIntakeCheck::model, now_ms);
  if (!intent) return std::move(intent).take_error();
  return std::optional<NativeIntent>(std::move(*intent));
}

base::Result<std::optional<native_path_lease::NativePathLease>> pick_native_document_folder(
    host::DialogService& dialogs, NativeIntakeState& state, std::uint64_t now_ms) {
  using Lease = native_path_lease::NativePathLease;
  auto choice = ask(dialogs, folder_dialog("Choose a local folder"), kDialogClosedText,
                    "Only local filesystem folders are supported.");
  if (choice.error) return native_refusal::refuse(kRefusalLog, *choice.error);
  if (!choice.path) return std::optional<Lease>();
  auto inspected = native_path_policy::inspect_intake_path(*choice.path);
  if (!inspected) return std::move(inspected).take_error();
  // The common inspection accepts files and folders alike; this second step narrows the choice to
  // folders that may be linked.
  if (auto allowed = native_path_policy::check_document_folder(*inspected); !allowed) {
    return std::move(allowed).take_error();
  }
  // The folder is not registered: the token only fills the lease's token hash.
  native_path_lease::LeaseInput input;
  // The lease carries the readable spelling, without a verbatim prefix. Size and time are left
  // unset and appear in the lease as null.
  input.canonical_path = display_path_text(inspected->canonical_path);
  input.token = native_path_lease::random_token("path_");
  input.display_label = inspected->display_label;
  input.device_id = inspected->device_id;
  input.file_id = inspected->file_id;
  input.path_type = NativePathType::directory;
  input.kind = NativePathKind::document_folder;
  input.source_kind = NativeSourceKind::dialog;
  input.operation = NativePathOperation::link_documents;
  // Only the secret is taken from the state here; no grant or intent is added to it.
  return std::optional<Lease>(native_path_lease::issue_path_lease(state.lease_secret(), input, now_ms));
}

// Answers plain text without a token or lease, and runs none of the intake checks: links are
// resolved here, not refused.
base::Result<std::optional<std::string>> pick_local_folder(host::DialogService& dialogs, std::string_view title) {
  auto choice = ask(dialogs, folder_dialog(title), kDialogClosedText, "Only local filesystem folders are supported.");
  if (choice.error) return native_refusal::refuse(kRefusalLog, *choice.error);
  if (!choice.path) return std::optional<std::string>();
  std::error_code ec;
  const fs::path canonical = fs::canonical(*choice.path, ec);
  if (ec) return native_refusal::refuse(kRefusalLog, "Could not use the selected folder: " + ec.message());
  // If the folder can no longer be examined, is_directory answers false, so that case ends in the
  // same refusal.
  if (!fs::is_directory(canonical, ec)) return fail("The selected location is not a folder.");
  return std::optional<std::string>(display_path_text(canonical));
}

}  // namespace native_intents

namespace native_file_dialogs {

namespace {

constexpr std::string_view kTooLargeText = "Training config is too large (maximum 1 MiB).";

// Letters and digits are tested by range, so the locale plays no part. Dots, spaces and wildcard
// characters do not pass, and "tar_1" does.
bool is_plain_extension(std::string_view ext) {
  return !ext.empty() && ext.size() <= 32 && std::all_of(ext.begin(), ext.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

base::Result<std::optional<TrainingConfig>> pick_native_training_config(host::DialogService& dialogs) {
  FileDialog dialog;
  dialog.kind = FileDialog::Kind::open_file;
  dialog.title = "Load training config";
  dialog.filters = {{"YAML", {"yaml", "yml"}}};
  auto choice = ask(dialogs, dialog, "Import dialog closed unexpectedly.", "Only local filesystem paths are supported.");
  if (choice.error) return native_refusal::refuse(kRefusalLog, *choice.error);
  if (!choice.path) return std::optional<TrainingConfig>();
  const fs::path& path = *choice.path;
  const std::string shown = native_intents::display_path_text(path);

  // The filter does not bind what the user types.
  const auto ext = native_path_policy::lower_extension_of(path);
  // An absent extension differs from both texts and is refused as well, so the extension is
  // certain to be present from here on.
  if (ext != "yaml" && ext != "yml") return fail("Training config must be a .yaml or .yml file.");
  using FinalLink = platform::OpenedFile::FinalLink;
  // A link is followed here, so the facts describe the file it leads to.
  auto facts = platform::path_facts(path, FinalLink::follow);
  if (!facts) return native_refusal::refuse(kRefusalLog, "Failed to inspect " + shown + ": " + facts.error());
  // Anything but a regular file (a folder, and here also a pipe or a device) is no configuration.
  auto not_a_file = [&shown] { return native_refusal::refuse(kRefusalLog, "Training config is not a file: " + shown); };
  if (facts->type != platform::FileFacts::Type::regular) return not_a_file();
  // An oversized file is turned away before it is opened; the size may still change, so the
  // content is measured again after reading.
  if (facts->size > kTrainingConfigLimit) return fail(kTooLargeText);
  auto file = platform::OpenedFile::open(path, FinalLink::follow);
  if (!file) return native_refusal::refuse(kRefusalLog, "Failed to open " + shown + ": " + file.error());
  // The path may lead to something else by the time it is opened, so the type is asked again of
  // the open file itself.
  auto opened = file->facts();
  if (!opened || opened->type != platform::FileFacts::Type::regular) return not_a_file();
  // One byte more than allowed is requested. With a limit of 1,048,576 a file of exactly that size
  // gives as many bytes and passes, while a longer one gives 1,048,577 and is refused rather than
  // silently cut.
  auto content = file->read(kTrainingConfigLimit + 1);
  if (!content) return native_refusal::refuse(kRefusalLog, "Failed to read " + shown + ": " + content.error());
  if (content->size() > kTrainingConfigLimit) return fail(kTooLargeText);
  if (!base::is_valid_utf8(*content)) return native_refusal::refuse(kRefusalLog, "Training config is not valid UTF-8: " + shown);
  const std::string name = path.filename().native();
  // A file name that is not UTF-8 is replaced by a neutral one with the real extension, such as
  // "training-config.yml".
  TrainingConfig config{base::is_valid_utf8(name) ? name : "training-config." + *ext, std::move(*content)};
  return std::optional<TrainingConfig>(std::move(config));
}

// Tries three answers in turn: the vocabulary's row for the extension, a filter made of the
// extension alone, and one filter with all known extensions.
host::FileFilter save_dialog_filter(std::string_view file_name) {
  const auto& vocabulary = native_vocabulary::vocabulary();
  // Only the final component counts, so a dot in a folder name cannot be taken for an extension.
  const fs::path name = fs::path(std::string(file_name)).filename();
  const auto ext = native_path_policy::lower_extension_of(name);
  if (ext) {
    if (const auto* row = vocabulary.save_filter(*ext)) return {row->name, row->extensions};
    // With no row for "xyz", "report.xyz" gets a filter of just that extension.
    if (is_plain_extension(*ext)) return {"Export file", {*ext}};
  }
  // Reached by a name without an extension or with an unfit one: "my.file name" has the extension
  // "file name", whose space rules it out above.
  host::FileFilter all{"Export files", {}};
  for (const auto& row : vocabulary.save_filters) {
    all.extensions.insert(all.extensions.end(), row.extensions.begin(), row.extensions.end());
  }
  return all;
}

}  // namespace native_file_dialogs
}  // namespace rorer_edazuri
