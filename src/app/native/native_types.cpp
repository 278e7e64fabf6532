/*
 * Turns the native intake enums into their wire names and back, using position alone: each table
 * lists its names in the order of the enumerators. Writing a name indexes the table with the
 * enum's number, and parsing searches the same table and casts the position found back to the
 * enum. Artifact purposes and their intake checks share their numbers, so those two convert with a
 * plain cast.
 */
#include "app/native/native_types.h"

#include <array>

namespace rorer_edazuri {

namespace {

constexpr std::array<std::string_view, 5> kKindNames{"model", "dataset", "attachment", "document-folder", "artifact"};
constexpr std::array<std::string_view, 5> kSourceNames{"dialog", "drop", "deep-link", "file-association", "artifact"};
// Order matters here: "load-model" stands at position 1 because load_model has the value 1. A new
// operation needs its name at the matching position and the array size raised.
constexpr std::array<std::string_view, 8> kOperationNames{"validate-model", "load-model",     "dataset-preview",
                                                          "dataset-import", "attach",         "link-documents",
                                                          "reveal",         "open"};
constexpr std::array<std::string_view, 2> kTypeNames{"file", "directory"};
constexpr std::array<std::string_view, 5> kPurposeNames{"training-output", "export", "dataset-upload",
                                                        "recipe-artifact", "diagnostic-log"};

template <class Enum, std::size_t N>
std::optional<Enum> parse(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    // The match is exact, case included; an unknown name runs off the end and gives nullopt.
    if (names[i] == name) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view wire_name(NativePathKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }
std::string_view wire_name(NativeSourceKind kind) { return kSourceNames[static_cast<std::size_t>(kind)]; }
std::string_view wire_name(NativePathOperation operation) {
  return kOperationNames[static_cast<std::size_t>(operation)];
}
std::string_view wire_name(NativePathType type) { return kTypeNames[static_cast<std::size_t>(type)]; }
std::string_view wire_name(ArtifactPurpose purpose) { return kPurposeNames[static_cast<std::size_t>(purpose)]; }

std::optional<NativePathOperation> parse_operation(std::string_view name) {
  return parse<NativePathOperation>(kOperationNames, name);
}
std::optional<ArtifactPurpose> parse_purpose(std::string_view name) {
  return parse<ArtifactPurpose>(kPurposeNames, name);
}

NativeIntakeCheck artifact_check(ArtifactPurpose purpose) { return static_cast<NativeIntakeCheck>(purpose); }

std::optional<ArtifactPurpose> artifact_purpose(NativeIntakeCheck check) {
  // Relies on the artifact checks coming first: diagnostic_log_artifact is 4 and passes, model is
  // 5 and has no purpose.
  if (check > NativeIntakeCheck::diagnostic_log_artifact) return std::nullopt;
  return static_cast<ArtifactPurpose>(check);
}

}  // namespace rorer_edazuri
