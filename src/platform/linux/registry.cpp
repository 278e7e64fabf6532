/*
 * Keeps a Windows-style registry in one JSON file inside a folder, so that keys and values last
 * between runs. Callers open the store through open_user_registry or open_file_registry; its
 * operations normalise the key path first and then go through read_only or modify. Both take the
 * in-process mutex, then the lock file, then parse the file afresh, and modify writes it back
 * before the locks are released. No content is cached between operations, so the next call sees
 * what another process saved. Names compare without regard to case but keep the spelling they were
 * first stored with.
 */
#include "platform/registry.h"

#include <cerrno>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time_limit.h"
#include "base/unique_fd.h"
#include "platform/known_folders.h"

namespace rorer_edazuri::platform {

namespace fs = std::filesystem;
using base::OrderedJson;

namespace {

constexpr std::string_view kLogTarget = "rorer_edazuri::registry";

// Another process holds the store only for one read-modify-write; waiting longer means it hangs.
base::TimeLimit kStoreLockWait{"registry store lock", std::chrono::seconds(5)};

// decode_value looks stored type names up in this list, so a type left out here could still be
// written but would be refused as malformed when read back.
constexpr RegistryType kAllTypes[] = {RegistryType::string, RegistryType::expand_string, RegistryType::multi_string,
                                      RegistryType::dword,  RegistryType::dword_big_endian, RegistryType::qword,
                                      RegistryType::binary};

// Numbers of either width share one 64-bit field, so set_value and decode_value use this to tell
// which types must stay within 0xffffffff.
bool is_32_bit(RegistryType type) { return type == RegistryType::dword || type == RegistryType::dword_big_endian; }

bool same_name(std::string_view a, std::string_view b) { return base::ascii_lower(a) == base::ascii_lower(b); }

// The entry of `object` whose name matches `name` without regard to case.
OrderedJson::iterator find_named(OrderedJson& object, std::string_view name) {
  // A linear scan, because a direct lookup by key would be case-sensitive: "PATH" has to find an
  // entry stored as "Path". If the file holds both spellings, the first one wins.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (same_name(it.key(), name)) return it;
  }
  return object.end();
}

// The type decides which field of the value is saved; the other fields are dropped. decode_value
// is the inverse, so a change to the stored form must be made in both.
OrderedJson encode_value(const RegistryValue& value) {
  OrderedJson out;
  out["type"] = registry_type_name(value.type);
  switch (value.type) {
    case RegistryType::string:
    case RegistryType::expand_string: out["data"] = value.text; break;
    case RegistryType::multi_string: out["data"] = value.strings; break;
    case RegistryType::dword:
    case RegistryType::dword_big_endian:
    case RegistryType::qword: out["data"] = value.number; break;
    // Raw bytes need not be valid UTF-8, which JSON text must be, so they are stored as hex.
    case RegistryType::binary: out["data"] = base::to_hex(base::as_bytes(value.bytes)); break;
  }
  return out;
}

base::Result<RegistryValue> decode_value(const OrderedJson& stored) {
  auto bad = base::err("A registry value in the store is malformed.");
  // These tests come before the members are read: indexing a const JSON object with a missing key
  // is undefined behaviour in the library.
  if (!stored.is_object() || !stored.contains("type") || !stored.contains("data") || !stored["type"].is_string()) {
    return bad;
  }
  const auto& data = stored["data"];
  auto type_text = stored["type"].get<std::string>();
  for (auto type : kAllTypes) {
    if (registry_type_name(type) != type_text) continue;
    RegistryValue value;
    value.type = type;
    switch (type) {
      case RegistryType::string:
      case RegistryType::expand_string:
        if (!data.is_string()) return bad;
        value.text = data.get<std::string>();
        return value;
      case RegistryType::multi_string:
        if (!data.is_array()) return bad;
        for (const auto& item : data) {
          if (!item.is_string()) return bad;
          value.strings.push_back(item.get<std::string>());
        }
        return value;
      case RegistryType::dword:
      case RegistryType::dword_big_endian:
      case RegistryType::qword:
        // A negative or fractional number fails this test: 1 passes, while -1 and 1.5 make the
        // value malformed.
        if (!data.is_number_unsigned()) return bad;
        value.number = data.get<std::uint64_t>();
        // 4294967295 is the largest 32-bit number accepted; 4294967296 is refused rather than cut
        // down to 0.
        if (is_32_bit(type) && value.number > 0xffffffffu) return bad;
        return value;
      case RegistryType::binary: {
        if (!data.is_string()) return bad;
        auto bytes = base::from_hex(data.get<std::string>());
        if (!bytes) return bad;
        value.bytes.assign(bytes->begin(), bytes->end());
        return value;
      }
    }
  }
  // Reached when the stored type name matches nothing in kAllTypes.
  return bad;
}

// The parents of a normalised path, outermost first, then the path itself.
std::vector<std::string> path_and_parents(const std::string& key) {
  std::vector<std::string> paths;
  // Each backslash ends one parent: "Software\App\Run" gives "Software", then "Software\App", and
  // the whole path is added after the loop. The path must be normalised, or a leading or doubled
  // backslash would yield empty or repeated parents.
  for (std::size_t at = key.find('\\'); at != std::string::npos; at = key.find('\\', at + 1)) {
    paths.push_back(key.substr(0, at));
  }
  paths.push_back(key);
  return paths;
}

// The document has three levels: hive name, full key path, value name. A path such as
// "Software\App" is a single member of its hive, not a nested object, so subkeys are related to
// their parents by the text of their paths alone. The leaf of each value is an object with "type"
// and "data".
class FileRegistry final : public Registry {
 public:
  explicit FileRegistry(fs::path folder) : folder_(std::move(folder)) {}

  base::Result<bool> key_exists(RegistryHive hive, std::string_view key) override {
    auto path = normalize_key_path(key);
    if (!path) return std::move(path).take_error();
    return read_only([&](OrderedJson& doc) -> base::Result<bool> { return find_key(doc, hive, *path) != nullptr; });
  }

  base::Result<std::optional<RegistryValue>> get_value(RegistryHive hive, std::string_view key,
                                                       std::string_view name) override {
    auto path = normalize_key_path(key);
    if (!path) return std::move(path).take_error();
    // A missing key and a missing value both give an empty optional, not an error. An entry that
    // exists but cannot be decoded is an error that names the store file.
    return read_only([&](OrderedJson& doc) -> base::Result<std::optional<RegistryValue>> {
      auto* values = find_key(doc, hive, *path);
      if (!values) return std::optional<RegistryValue>();
      auto it = find_named(*values, name);
      if (it == values->end()) return std::optional<RegistryValue>();
      auto value = decode_value(*it);
      if (!value) return base::err(fmt::format("{} ({})", value.error(), file().string()));
      return std::optional<RegistryValue>(std::move(value).value());
    });
  }

  base::Result<std::vector<std::string>> value_names(RegistryHive hive, std::string_view key) override {
    auto path = normalize_key_path(key);
    if (!path) return std::move(path).take_error();
    // The values are not decoded here, so the names are listed even where an entry's data is
    // malformed. A missing key gives an empty list, the same as a key without values.
    return read_only([&](OrderedJson& doc) -> base::Result<std::vector<std::string>> {
      std::vector<std::string> names;
      if (auto* values = find_key(doc, hive, *path)) {
        for (auto it = values->begin(); it != values->end(); ++it) names.push_back(it.key());
      }
      return names;
    });
  }

  base::Result<std::optional<RegistryKeyValues>> key_values(RegistryHive hive, std::string_view key) override {
    auto path = normalize_key_path(key);
    if (!path) return std::move(path).take_error();
    // Here a missing key (empty optional) can be told from a key without values (empty list). One
    // malformed value fails the whole call, so callers never get a partial set.
    return read_only([&](OrderedJson& doc) -> base::Result<std::optional<RegistryKeyValues>> {
      auto* values = find_key(doc, hive, *path);
      if (!values) return std::optional<RegistryKeyValues>();
      RegistryKeyValues all;
      for (auto it = values->begin(); it != values->end(); ++it) {
        auto value = decode_value(*it);
        if (!value) return base::err(fmt::format("{} ({})", value.error(), file().string()));
        all.values.emplace_back(it.key(), std::move(value).value());
      }
      return std::optional<RegistryKeyValues>(std::move(all));
    });
  }

  base::Status create_key(RegistryHive hive, std::string_view key) override {
    auto path = normalize_key_path(key);
    if (!path) return std::move(path).take_error();
    return modify([&](OrderedJson& doc) { ensure_key(doc, hive, *path); });
  }

  base::Status set_value(RegistryHive hive, std::string_view key, std::string_view name,
                         const RegistryValue& value) override {
    auto path = normalize_key_path(key);
    if (!path) return std::move(path).take_error();
    // Checked before the store is touched: a larger number would be saved but then refused by
    // decode_value, which would also make key_values fail for the whole key.
    if (is_32_bit(value.type) && value.number > 0xffffffffu) {
      return base::err(fmt::format("A {} value must fit in 32 bits.", registry_type_name(value.type)));
    }
    return modify([&](OrderedJson& doc) {
      OrderedJson& values = ensure_key(doc, hive, *path);
      // An existing entry is overwritten under its old spelling: with "Path" stored, setting
      // "PATH" changes the data and the name stays "Path".
      auto it = find_named(values, name);
      if (it != values.end()) {
        *it = encode_value(value);
      } else {
        values[std::string(name)] = encode_value(value);
      }
    });
  }

  base::Status delete_value(RegistryHive hive, std::string_view key, std::string_view name) override {
    auto path = normalize_key_path(key);
    if (!path) return std::move(path).take_error();
    // Deleting something that is not there succeeds. The file is still rewritten, since modify
    // does not track whether the change did anything.
    return modify([&](OrderedJson& doc) {
      if (auto* values = find_key(doc, hive, *path)) {
        auto it = find_named(*values, name);
        if (it != values->end()) values->erase(it);
      }
    });
  }

  base::Status delete_key(RegistryHive hive, std::string_view key) override {
    auto path = normalize_key_path(key);
    if (!path) return std::move(path).take_error();
    // The trailing backslash limits the match to true subkeys: deleting "Software\App" also takes
    // "Software\App\Run" but leaves "Software\Apple".
    std::string prefix = base::ascii_lower(*path) + "\\";
    return modify([&](OrderedJson& doc) {
      auto hive_it = doc.find(std::string(hive_name(hive)));
      if (hive_it == doc.end()) return;
      // The names are gathered first and erased afterwards, because erasing inside the loop would
      // invalidate the iterator it runs on.
      std::vector<std::string> doomed;
      for (auto it = hive_it->begin(); it != hive_it->end(); ++it) {
        auto lower = base::ascii_lower(it.key());
        if (lower == base::ascii_lower(*path) || lower.starts_with(prefix)) doomed.push_back(it.key());
      }
      for (const auto& name : doomed) hive_it->erase(name);
    });
  }

 private:
  fs::path file() const { return folder_ / kRegistryFileName; }

  // The pointer leads into the document and holds only until the document is changed or destroyed.
  // Null means that the hive or the key is absent.
  static OrderedJson* find_key(OrderedJson& doc, RegistryHive hive, const std::string& path) {
    auto hive_it = doc.find(std::string(hive_name(hive)));
    if (hive_it == doc.end()) return nullptr;
    auto it = find_named(*hive_it, path);
    return it == hive_it->end() ? nullptr : &*it;
  }

  // Creates the missing parents as well, so that key_exists holds for each level above a new key.
  // The returned reference is to the key's own value object.
  static OrderedJson& ensure_key(OrderedJson& doc, RegistryHive hive, const std::string& path) {
    OrderedJson& keys = doc[std::string(hive_name(hive))];
    // Indexing a hive that is not there yet inserts a null, which is turned into an object here
    // before it is searched.
    if (!keys.is_object()) keys = OrderedJson::object();
    OrderedJson* last = nullptr;
    for (const auto& each : path_and_parents(path)) {
      auto it = find_named(keys, each);
      if (it == keys.end()) {
        keys[each] = OrderedJson::object();
        // The entry is looked up again after the insertion, and the pointer is taken only then,
        // because adding a member to an ordered object can move the others in memory.
        it = find_named(keys, each);
      }
      last = &*it;
    }
    return *last;
  }

  // Holds the store's lock file for one operation, so two processes never interleave a
  // read-modify-write. flock is per open file, so two stores of one process exclude each other too.
  base::Result<base::UniqueFd> lock_store() {
    std::error_code ec;
    // The error code is not looked at: if the folder could not be made, opening the lock file
    // inside it fails next and reports that.
    fs::create_directories(folder_, ec);
    fs::path lock_path = folder_ / (std::string(kRegistryFileName) + ".lock");
    auto fd = base::open_lock_file(lock_path, kLogTarget);
    if (!fd) return base::err(fmt::format("Could not open the registry lock: {}", fd.error()));
    auto locked = base::lock_exclusive_within(*fd, kStoreLockWait.get());
    if (!locked) {
      return base::err(fmt::format("Could not lock the registry store {}: {}.", file().string(), locked.error()));
    }
    // Three outcomes are told apart: an error from locking, a wait that ran out (false), and a
    // lock that is held (true).
    if (!*locked) {
      return base::err(fmt::format("The registry store {} stayed locked by another process; try again.", file().string()));
    }
    // The lock lasts as long as this descriptor stays open, so the caller must keep it alive until
    // its work on the file is finished.
    return std::move(*fd);
  }

  base::Result<OrderedJson> load() {
    // The store is ours: a link in its place, a pipe or an outsized file is refused like a damaged one.
    auto contents = base::read_small_file(file(), {base::kRecordFileLimit});
    if (!contents) {
      return base::err(fmt::format("The registry store cannot be read and was left as it is: {}", contents.error()));
    }
    // No file yet counts as an empty store; the first successful modify creates it.
    if (!contents->has_value()) return OrderedJson::object();
    if ((*contents)->empty()) {
      // Every write leaves at least "{}": an empty store was cut short outside the shell. It is set
      // aside with its warning and the store starts afresh; should it stay where it is, a later
      // write that replaces it loses nothing either.
      (void)base::set_aside_damaged(file(), "it is empty", kLogTarget);
      return OrderedJson::object();
    }
    auto doc = base::parse_json_strict_ordered(**contents);
    auto damaged = [&] {
      return base::err(fmt::format("The registry store {} is damaged and was left as it is; move it aside to start afresh.",
                                   file().string()));
    };
    if (!doc || !doc->is_object()) return damaged();
    for (auto& [hive, keys] : doc->items()) {
      // Hives and keys are checked here so that find_key and the lookups can walk them as objects
      // without further tests. Single values are left to decode_value, so one bad value does not
      // make the rest of the store unreadable.
      if (!keys.is_object()) return damaged();
      for (auto& [key, values] : keys.items()) {
        if (!values.is_object()) return damaged();
      }
    }
    return std::move(doc).value();
  }

  // The callback's own Result type becomes the return type, so lock and load errors reach the
  // caller in the same form. The document dies when this returns, so the callback must hand back
  // copies and no pointers from find_key.
  template <class Read>
  auto read_only(Read read) -> decltype(read(std::declval<OrderedJson&>())) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto lock = lock_store();
    if (!lock) return std::move(lock).take_error();
    auto doc = load();
    if (!doc) return std::move(doc).take_error();
    return read(*doc);
  }

  // Both locks are held from the load to the end of the write; dropping them in between would let
  // another writer's change be overwritten. If the load fails, nothing is written and the file
  // stays as it is.
  template <class Change>
  base::Status modify(Change change) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto lock = lock_store();
    if (!lock) return std::move(lock).take_error();
    auto doc = load();
    if (!doc) return std::move(doc).take_error();
    change(*doc);
    // Mode 0600 keeps the contents readable and writable by the owner alone.
    auto written = base::atomic_write(file(), base::dump_json_pretty(*doc) + "\n", {.mode = 0600});
    if (!written) return base::err(fmt::format("Could not save the registry store: {}", written.error()));
    return {};
  }

  fs::path folder_;
  // Serialises the threads that share this object, and is taken before the lock file.
  std::mutex mutex_;
};

}  // namespace

// These strings are the top-level member names in the store file, so changing one would hide the
// entries already saved under it.
std::string_view hive_name(RegistryHive hive) {
  return hive == RegistryHive::current_user ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

// The names are part of the file format: encode_value writes them and decode_value compares them
// exactly.
std::string_view registry_type_name(RegistryType type) {
  switch (type) {
    case RegistryType::string: return "REG_SZ";
    case RegistryType::expand_string: return "REG_EXPAND_SZ";
    case RegistryType::multi_string: return "REG_MULTI_SZ";
    case RegistryType::dword: return "REG_DWORD";
    case RegistryType::dword_big_endian: return "REG_DWORD_BIG_ENDIAN";
    case RegistryType::qword: return "REG_QWORD";
    case RegistryType::binary: return "REG_BINARY";
  }
  // A value outside the enumeration ends up here. decode_value does not accept this name.
  return "REG_NONE";
}

namespace {
// Shared by the factories below: sets the type and lets the callback fill the one field that
// encode_value reads for it, while the others keep their defaults.
RegistryValue typed(RegistryType type, auto fill) {
  RegistryValue v;
  v.type = type;
  fill(v);
  return v;
}
}  // namespace

RegistryValue RegistryValue::string(std::string text) {
  return typed(RegistryType::string, [&](RegistryValue& v) { v.text = std::move(text); });
}
RegistryValue RegistryValue::expand_string(std::string text) {
  return typed(RegistryType::expand_string, [&](RegistryValue& v) { v.text = std::move(text); });
}
RegistryValue RegistryValue::multi_string(std::vector<std::string> strings) {
  return typed(RegistryType::multi_string, [&](RegistryValue& v) { v.strings = std::move(strings); });
}
RegistryValue RegistryValue::dword(std::uint32_t number) {
  return typed(RegistryType::dword, [&](RegistryValue& v) { v.number = number; });
}
RegistryValue RegistryValue::dword_big_endian(std::uint32_t number) {
  return typed(RegistryType::dword_big_endian, [&](RegistryValue& v) { v.number = number; });
}
RegistryValue RegistryValue::qword(std::uint64_t number) {
  return typed(RegistryType::qword, [&](RegistryValue& v) { v.number = number; });
}
RegistryValue RegistryValue::binary(std::string bytes) {
  return typed(RegistryType::binary, [&](RegistryValue& v) { v.bytes = std::move(bytes); });
}

// Only backslashes are tidied; letter case stays as given, since comparisons handle it later. For
// example, "\Software\\App\" becomes "Software\App".
base::Result<std::string> normalize_key_path(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    // Skips a backslash at the start or right after another one, so at most one can be left at the
    // end for the loop below to remove.
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  // A path made of nothing but backslashes is refused here too.
  if (out.empty()) return base::err("A registry key path must not be empty.");
  return out;
}

// Touches no file: the folder and the lock file are created by the first operation.
std::shared_ptr<Registry> open_file_registry(fs::path folder) { return std::make_shared<FileRegistry>(std::move(folder)); }

// The result points into this object's list, so it is valid only while the list is neither changed
// nor destroyed. Null means no such name.
const RegistryValue* RegistryKeyValues::find(std::string_view name) const {
  for (const auto& [each, value] : values) {
    if (same_name(each, name)) return &value;
  }
  return nullptr;
}

// Works out the path without creating the folder; lock_store does that on first use.
base::Result<fs::path> user_registry_folder() {
  auto roaming = roaming_app_data_dir();
  if (!roaming) return base::err("Could not determine the user's configuration folder for the registry store; set HOME.");
  return *roaming / "brix-registry";
}

base::Result<std::shared_ptr<Registry>> open_user_registry() {
  auto folder = user_registry_folder();
  if (!folder) return std::move(folder).take_error();
  return open_file_registry(std::move(*folder));
}

}  // namespace rorer_edazuri::platform
