#pragma once
// The native pickers: a GGUF model (registered behind a token), a document folder (answered as a
// signed lease, never registered), a plain folder for models or downloads (answered as its path),
// and a training configuration (answered as its text). Each shows one dialog and waits for it, so
// each runs on the blocking pool. A dialog the user cancels answers nothing, which is no failure.
//
// Also the one filter every native save dialog gets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/native/native_intake_state.h"
#include "app/native/native_path_lease.h"
#include "base/result.h"
#include "host/services.h"

namespace rorer_edazuri {

namespace native_intents {

inline constexpr std::string_view kDialogClosedText = "Dialog closed";

// Asks for a GGUF model and registers it; nothing when cancelled.
base::Result<std::optional<NativeIntent>> pick_native_model(host::DialogService& dialogs, NativeIntakeState& state,
                                                            std::uint64_t now_ms);
// Asks for a folder to link as a document source and signs a lease for it; nothing when cancelled.
base::Result<std::optional<native_path_lease::NativePathLease>> pick_native_document_folder(
    host::DialogService& dialogs, NativeIntakeState& state, std::uint64_t now_ms);
// Asks for a folder and answers its canonical path as text; nothing when cancelled.
base::Result<std::optional<std::string>> pick_local_folder(host::DialogService& dialogs, std::string_view title);

}  // namespace native_intents

namespace native_file_dialogs {

inline constexpr std::uint64_t kTrainingConfigLimit = 1'048'576;

struct TrainingConfig {
  std::string name;
  std::string content;
};
// Asks for a YAML training configuration and reads it (1 MiB at most, strict UTF-8).
base::Result<std::optional<TrainingConfig>> pick_native_training_config(host::DialogService& dialogs);

// The filter a save dialog gets for a proposed file name: its type's row of the table, the one
// extension for another plain extension, or all the table's extensions.
host::FileFilter save_dialog_filter(std::string_view file_name);

}  // namespace native_file_dialogs
}  // namespace rorer_edazuri
