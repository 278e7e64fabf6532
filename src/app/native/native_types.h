#pragma once
// The words of native intake: what a path is (its kind and type), where it came from, what may be
// done with it, and which check admitted it. Each has a fixed wire name that the front end, the
// backend's leases and the argument decoding share.

#include <cstdint>
#include <optional>
#include <string_view>

namespace rorer_edazuri {

enum class NativePathKind { model, dataset, attachment, document_folder, artifact };
enum class NativeSourceKind { dialog, drop, deep_link, file_association, artifact };
enum class NativePathOperation {
  validate_model,
  load_model,
  dataset_preview,
  dataset_import,
  attach,
  link_documents,
  reveal,
  open,
};
enum class NativePathType { file, directory };
// The studio folder an artifact must lie in.
enum class ArtifactPurpose { training_output, export_file, dataset_upload, recipe_artifact, diagnostic_log };

// The check that admitted a path, run again whenever its token is used: one per artifact purpose
// (values 0 to 4, as the purpose), then model, dataset and attachment.
enum class NativeIntakeCheck : std::uint8_t {
  training_output_artifact,
  export_artifact,
  dataset_upload_artifact,
  recipe_artifact,
  diagnostic_log_artifact,
  model,
  dataset,
  attachment,
};

std::string_view wire_name(NativePathKind kind);
std::string_view wire_name(NativeSourceKind kind);
std::string_view wire_name(NativePathOperation operation);
std::string_view wire_name(NativePathType type);
std::string_view wire_name(ArtifactPurpose purpose);

std::optional<NativePathOperation> parse_operation(std::string_view name);
std::optional<ArtifactPurpose> parse_purpose(std::string_view name);

NativeIntakeCheck artifact_check(ArtifactPurpose purpose);
// The purpose of an artifact check; none for the model, dataset and attachment checks.
std::optional<ArtifactPurpose> artifact_purpose(NativeIntakeCheck check);

}  // namespace rorer_edazuri
