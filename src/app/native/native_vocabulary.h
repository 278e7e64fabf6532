#pragma once
// The file-type vocabulary that native intake shares: well-known text file names, the attachment
// extensions in their nine groups, the MIME table, the document list, the save-dialog filters and
// the names of folders that hold credentials. The lists come verbatim from one data file
// (native_vocabulary.json) compiled into the program, so each stands in one place.
//
// Extensions are kept lower-case and without the dot; every lookup takes a lower-cased extension.

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace rorer_edazuri::native_vocabulary {

struct NamedExtensions {
  std::string name;  // a MIME type or a filter label
  std::vector<std::string> extensions;
};

struct Vocabulary {
  // Reads the data file's form; a file that does not read is a defect of the build: it throws.
  static Vocabulary parse(std::string_view json);
  Vocabulary(Vocabulary&&) = default;
  // A copy's indexes would look into the original's lists.
  Vocabulary(const Vocabulary&) = delete;

  std::vector<std::string> well_known_text_names;
  // Tried in this order; the "Supported:" list names them in the same order.
  std::vector<std::vector<std::string>> attachment_groups;
  std::vector<std::string> document_extensions;
  std::vector<std::string> dataset_extensions;
  std::vector<std::string> executable_artifact_extensions;
  std::vector<std::string> openable_artifact_extensions;
  std::vector<NamedExtensions> mime_types;
  std::vector<NamedExtensions> save_filters;
  std::vector<std::string> sensitive_folder_names;

  bool is_well_known_text_name(std::string_view lower_name) const { return has(names_, lower_name); }
  bool is_attachment_extension(std::string_view ext) const { return has(attachment_, ext); }
  // The text group, whose extensions are read as text (text/plain unless the MIME table names them).
  bool is_text_extension(std::string_view ext) const { return has(text_, ext); }
  // The binary group: data files attached as they are.
  bool is_binary_extension(std::string_view ext) const { return has(binary_, ext); }
  bool is_document_extension(std::string_view ext) const { return has(documents_, ext); }
  bool is_sensitive_folder_name(std::string_view lower_name) const { return has(sensitive_, lower_name); }
  // The MIME type the table gives the extension, or an empty view.
  std::string_view mime_type(std::string_view ext) const;
  // The filter whose row names the extension, or nullptr.
  const NamedExtensions* save_filter(std::string_view ext) const;

 private:
  Vocabulary() = default;
  using Set = std::unordered_set<std::string_view>;
  static bool has(const Set& set, std::string_view key) { return set.count(key) > 0; }
  // `group_roles` marks the attachment group that is the text list ("text") and the binary one.
  void index(const std::vector<std::string>& group_roles);

  Set names_, attachment_, text_, binary_, documents_, sensitive_;
  std::unordered_map<std::string_view, std::string_view> mime_;
  std::unordered_map<std::string_view, const NamedExtensions*> filters_;
};

// The vocabulary of the compiled-in data file, read on first use.
const Vocabulary& vocabulary();

}  // namespace rorer_edazuri::native_vocabulary
