/*
 * Loads the compiled-in JSON vocabulary once and answers lookups of extensions and names from hash
 * indexes. Parsing first fills the owning lists, then builds the indexes, whose views and pointers
 * refer into those lists. The lists must therefore not change once the indexes exist. The first
 * call for the shared vocabulary does this work, and later calls return the same object.
 */
#include "app/native/native_vocabulary.h"

#include <stdexcept>

#include "base/json.h"

namespace rorer_edazuri {

namespace context::generated {
extern const std::string_view native_vocabulary_json;
}  // namespace context::generated

namespace native_vocabulary {

namespace {

std::vector<std::string> strings(const base::Json& list) { return list.get<std::vector<std::string>>(); }

std::vector<NamedExtensions> rows(const base::Json& table) {
  std::vector<NamedExtensions> out;
  // A row is an array of two: the name at 0 and its list of extensions at 1.
  for (const auto& row : table) out.push_back({row.at(0).get<std::string>(), strings(row.at(1))});
  return out;
}

}  // namespace

// The lists hold their names; the indexes look into them. A vector keeps its elements in place when
// it is moved, so the indexes stay good when the finished vocabulary is moved into place.
Vocabulary Vocabulary::parse(std::string_view json) {
  auto document = base::parse_json_strict(json);
  if (!document) throw std::logic_error("the native vocabulary does not read: " + document.error());
  const base::Json& data = *document;
  Vocabulary vocabulary;
  vocabulary.well_known_text_names = strings(data.at("wellKnownTextNames"));
  // Runs parallel to attachment_groups: the role at position i belongs to the group at position i.
  std::vector<std::string> roles;
  for (const auto& group : data.at("attachmentExtensionGroups")) {
    vocabulary.attachment_groups.push_back(strings(group.at("extensions")));
    // A group without a "list" entry gets an empty role, so its extensions count as attachments
    // but as neither text nor binary.
    roles.push_back(group.value("list", ""));
  }
  vocabulary.document_extensions = strings(data.at("documentExtensions"));
  vocabulary.dataset_extensions = strings(data.at("datasetExtensions"));
  vocabulary.executable_artifact_extensions = strings(data.at("executableArtifactExtensions"));
  vocabulary.openable_artifact_extensions = strings(data.at("openableArtifactExtensions"));
  vocabulary.mime_types = rows(data.at("mimeTypes"));
  vocabulary.save_filters = rows(data.at("saveFilters"));
  vocabulary.sensitive_folder_names = strings(data.at("sensitiveFolderNames"));
  // Must follow the last list: growing a vector after this could move its strings and leave the
  // views dangling.
  vocabulary.index(roles);
  return vocabulary;
}

void Vocabulary::index(const std::vector<std::string>& group_roles) {
  for (const auto& name : well_known_text_names) names_.insert(name);
  for (std::size_t i = 0; i < attachment_groups.size(); ++i) {
    const std::string& role = group_roles[i];
    for (const auto& ext : attachment_groups[i]) {
      attachment_.insert(ext);
      if (role == "text") text_.insert(ext);
      if (role == "binary") binary_.insert(ext);
    }
  }
  for (const auto& ext : document_extensions) documents_.insert(ext);
  for (const auto& name : sensitive_folder_names) sensitive_.insert(name);
  for (const auto& row : mime_types) {
    // emplace keeps an existing entry, so an extension listed under two MIME types gets the
    // earlier row's type. The save filters below resolve repeats the same way.
    for (const auto& ext : row.extensions) mime_.emplace(ext, row.name);
  }
  for (const auto& row : save_filters) {
    for (const auto& ext : row.extensions) filters_.emplace(ext, &row);
  }
}

std::string_view Vocabulary::mime_type(std::string_view ext) const {
  auto found = mime_.find(ext);
  return found == mime_.end() ? std::string_view() : found->second;
}

const NamedExtensions* Vocabulary::save_filter(std::string_view ext) const {
  auto found = filters_.find(ext);
  return found == filters_.end() ? nullptr : found->second;
}

const Vocabulary& vocabulary() {
  // A function-local static is initialised once even when several threads arrive together; if
  // parsing throws, the next call tries again.
  static const Vocabulary loaded = Vocabulary::parse(context::generated::native_vocabulary_json);
  return loaded;
}

}  // namespace native_vocabulary
}  // namespace rorer_edazuri
