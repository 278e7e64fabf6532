#pragma once
// The registry stand-in: typed values under hive and key paths, kept in one JSON file of the user's
// and rewritten atomically on every change, so a crash leaves the old or the new file, never half
// of one.
//
// It keeps the Windows rules that callers rely on: key paths are backslash-separated and matched
// without regard to ASCII case (the spelling of the first writer is kept), value names likewise,
// the empty value name is the key's default value, creating a key creates its missing parents, and
// deleting a key deletes its subkeys. A key exists only once something created it; a value write
// creates its key.
//
// A store that cannot be parsed is never overwritten: every operation on it fails with a sentence
// naming the file, so a damaged file loses nothing more than it already has.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace rorer_edazuri::platform {

enum class RegistryHive { current_user, local_machine };

// "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE".
std::string_view hive_name(RegistryHive hive);

// dword_big_endian holds a 32-bit number that a writer stored with its bytes in big-endian order;
// `number` is the value read that way.
enum class RegistryType { string, expand_string, multi_string, dword, dword_big_endian, qword, binary };

// "REG_SZ", "REG_EXPAND_SZ", "REG_MULTI_SZ", "REG_DWORD", "REG_DWORD_BIG_ENDIAN", "REG_QWORD",
// "REG_BINARY".
std::string_view registry_type_name(RegistryType type);

struct RegistryValue {
  RegistryType type = RegistryType::string;
  std::string text;                  // string and expand_string (UTF-8)
  std::vector<std::string> strings;  // multi_string
  std::uint64_t number = 0;          // dword and dword_big_endian (below 2^32), qword
  std::string bytes;                 // binary

  static RegistryValue string(std::string text);
  static RegistryValue expand_string(std::string text);
  static RegistryValue multi_string(std::vector<std::string> strings);
  static RegistryValue dword(std::uint32_t number);
  static RegistryValue dword_big_endian(std::uint32_t number);
  static RegistryValue qword(std::uint64_t number);
  static RegistryValue binary(std::string bytes);

  bool is_text() const { return type == RegistryType::string || type == RegistryType::expand_string; }
  bool operator==(const RegistryValue&) const = default;
};

// All values of one key, read at once.
struct RegistryKeyValues {
  std::vector<std::pair<std::string, RegistryValue>> values;  // in the order they were first written

  // The value named `name` (without regard to ASCII case), or nothing.
  const RegistryValue* find(std::string_view name) const;
};

class Registry {
 public:
  virtual ~Registry() = default;

  // Whether the key exists. Fails only when the store cannot be read.
  virtual base::Result<bool> key_exists(RegistryHive hive, std::string_view key) = 0;
  // The value, or nothing when the key or the value is missing. Fails when the store cannot be read.
  virtual base::Result<std::optional<RegistryValue>> get_value(RegistryHive hive, std::string_view key,
                                                               std::string_view name) = 0;
  // The names of the key's values, in the order they were first written; nothing when the key is missing.
  virtual base::Result<std::vector<std::string>> value_names(RegistryHive hive, std::string_view key) = 0;
  // Every value of the key from one read of the store; nothing when the key is missing. A value
  // the store holds malformed fails the whole read, as get_value fails for it.
  virtual base::Result<std::optional<RegistryKeyValues>> key_values(RegistryHive hive, std::string_view key) = 0;

  // Creates the key and its missing parents.
  virtual base::Status create_key(RegistryHive hive, std::string_view key) = 0;
  // Writes the value, creating the key and its parents when missing.
  virtual base::Status set_value(RegistryHive hive, std::string_view key, std::string_view name,
                                 const RegistryValue& value) = 0;
  // Removing what is not there succeeds: the caller wanted it gone, and it is.
  virtual base::Status delete_value(RegistryHive hive, std::string_view key, std::string_view name) = 0;
  virtual base::Status delete_key(RegistryHive hive, std::string_view key) = 0;
};

// "Software\\Microsoft\\\\Run\\" -> "Software\\Microsoft\\Run": separators collapsed and trimmed.
// Fails on an empty path.
base::Result<std::string> normalize_key_path(std::string_view key);

// A store kept in "<folder>/registry.json". Tests give it a temporary folder.
std::shared_ptr<Registry> open_file_registry(std::filesystem::path folder);

// The user's store: "brix-registry" in the roaming configuration folder (XDG_CONFIG_HOME). Fails when
// that folder cannot be determined.
base::Result<std::shared_ptr<Registry>> open_user_registry();
// The folder of the user's store (the file in it is kRegistryFileName).
base::Result<std::filesystem::path> user_registry_folder();

inline constexpr std::string_view kRegistryFileName = "registry.json";

}  // namespace rorer_edazuri::platform
