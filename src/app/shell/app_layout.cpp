/*
 * Decides at startup whether the main window gets its saved size and position back, and reads and
 * writes the layout marker that influences this. The window state file is parsed strictly into one
 * record per window label, and the record for "main" is then judged by its size, the marker and
 * its proportions. Whatever cannot be read or does not parse ends in no restore, so the startup
 * decision itself reports no error.
 */
#include "app/shell/app_layout.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"

namespace rorer_edazuri::app_layout {

namespace fs = std::filesystem;

namespace {

// The tolerance is 2/760 + 2/560: two pixels either way on the default size.
constexpr double kProportionTolerance = 0.006203007518796992;
constexpr std::uint32_t kMinWidth = 320;
constexpr std::uint32_t kMinHeight = 240;

// The position is the contract: record_from_values picks values by these indexes, and a record
// stored as an array must use the same order.
constexpr const char* kFieldNames[] = {"width",  "height",  "x",         "y",       "prev_x",
                                       "prev_y", "maximized", "visible", "decorated", "fullscreen"};

template <class Int>
base::Result<Int> integer_field(const base::Json& value, const char* name) {
  bool fits = false;
  // Unsigned values are tested first because the JSON library also counts them as integers, and
  // reading one above the signed 64-bit range as int64 would wrap. For a 32-bit unsigned field,
  // 4294967296 fails here and -1 fails in the signed branch. A fraction such as 800.0 enters
  // neither branch and is reported as out of range too.
  if (value.is_number_unsigned()) {
    fits = value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
  } else if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    fits = v >= static_cast<std::int64_t>(std::numeric_limits<Int>::min()) &&
           v <= static_cast<std::int64_t>(std::numeric_limits<Int>::max());
  }
  if (!fits) return base::err(fmt::format("The window state field \"{}\" is out of range.", name));
  return value.get<Int>();
}

// Fills the record from its ten values, in the order of kFieldNames.
base::Result<PersistedWindowState> record_from_values(const base::Json* const* values) {
  PersistedWindowState s;
  std::optional<std::string> error;
  // The range follows the type of the field passed in. Once an error is set, later calls do
  // nothing, so the first bad field is the one reported.
  auto take_integer = [&](auto& out, int i) {
    if (error) return;
    auto value = integer_field<std::decay_t<decltype(out)>>(*values[i], kFieldNames[i]);
    if (value) {
      out = *value;
    } else {
      error = value.error();
    }
  };
  auto take_bool = [&](bool& out, int i) {
    if (error) return;
    if (!values[i]->is_boolean()) {
      error = fmt::format("The window state field \"{}\" is not a boolean.", kFieldNames[i]);
    } else {
      out = values[i]->get<bool>();
    }
  };
  take_integer(s.width, 0);
  take_integer(s.height, 1);
  take_integer(s.x, 2);
  take_integer(s.y, 3);
  take_integer(s.prev_x, 4);
  take_integer(s.prev_y, 5);
  take_bool(s.maximized, 6);
  take_bool(s.visible, 7);
  take_bool(s.decorated, 8);
  take_bool(s.fullscreen, 9);
  if (error) return base::err(*error);
  return s;
}

base::Result<PersistedWindowState> parse_record(const base::Json& record) {
  // These point into the record instead of copying its values, so the record must outlive the call
  // that reads them.
  const base::Json* values[10] = {};
  if (record.is_array()) {
    if (record.size() != 10) return base::err("A window state record must hold exactly ten values.");
    for (std::size_t i = 0; i < 10; ++i) values[i] = &record[i];
  } else if (record.is_object()) {
    // Extra keys in an object are ignored, while an array must have exactly ten values.
    for (std::size_t i = 0; i < 10; ++i) {
      auto it = record.find(kFieldNames[i]);
      if (it == record.end()) return base::err(fmt::format("A window state record lacks \"{}\".", kFieldNames[i]));
      values[i] = &*it;
    }
  } else {
    return base::err("A window state record must be an object or an array.");
  }
  return record_from_values(values);
}

}  // namespace

base::Result<std::map<std::string, PersistedWindowState>> parse_window_states(std::string_view text) {
  // Labels may repeat (the later one counts), keys inside one record may not: check the records
  // strictly and read the outer object leniently.
  bool duplicate_in_record = false;
  base::Json doc;
  try {
    // A stack with one key set per object still open, so equal keys in two different records do
    // not clash.
    std::vector<std::set<std::string>> open;
    auto callback = [&](int depth, nlohmann::detail::parse_event_t event, base::Json& parsed) {
      using Event = nlohmann::detail::parse_event_t;
      if (event == Event::object_start) open.emplace_back();
      if (event == Event::object_end && !open.empty()) open.pop_back();
      // The outer object's labels arrive at depth 1 and are let through; a record's own keys
      // arrive at depth 2. insert reports false for a key already in the innermost set.
      if (event == Event::key && depth >= 2 && !open.empty() &&
          !open.back().insert(parsed.get<std::string>()).second) {
        // Only noted here and turned into an error after the parse, because the finished document
        // no longer shows the repeat.
        duplicate_in_record = true;
      }
      // Returning true keeps the value; false would drop it from the document.
      return true;
    };
    doc = base::Json::parse(text.begin(), text.end(), callback);
    if (duplicate_in_record) return base::err("A window state record repeats a key.");
    if (!doc.is_object()) return base::err("The window state file does not hold an object.");
  } catch (const nlohmann::json::exception& e) {
    return base::err(fmt::format("The window state file is not valid JSON: {}", e.what()));
  }
  // The parse kept the later record of a repeated label.
  std::map<std::string, PersistedWindowState> states;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    auto record = parse_record(it.value());
    // One bad record fails the whole file, even when it belongs to another window than the one
    // wanted.
    if (!record) return base::err(record.error());
    states[it.key()] = *record;
  }
  return states;
}

bool layout_marker_equals(const fs::path& config_dir, std::string_view expected) {
  auto contents = base::read_file_if_exists(config_dir / kLayoutMarkerName);
  // The comparison is byte for byte, so a trailing newline would make the marker differ. A missing
  // or unreadable marker equals nothing.
  return contents && contents->has_value() && **contents == expected;
}

base::Status write_layout_marker(const fs::path& config_dir, std::string_view text) {
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  if (ec) return base::err(fmt::format("Failed to create app configuration directory {}: {}", config_dir.string(), ec.message()));
  fs::path marker = config_dir / kLayoutMarkerName;
  // Binary mode keeps line endings untranslated, which the exact comparison on reading depends on;
  // trunc replaces an earlier marker.
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing before the test flushes the buffer, so a write that fails only at that point is still
  // caught.
  out.close();
  if (!out) return base::err(fmt::format("Failed to write app layout marker {}: {}", marker.string(), std::strerror(errno)));
  return {};
}

bool should_restore_main_window_state(const fs::path& config_dir, std::string_view state_file_name) {
  // The reset marker is checked first and overrules whatever the state file holds.
  if (layout_marker_equals(config_dir, kMarkerReset)) return false;
  auto contents = base::read_file_if_exists(config_dir / state_file_name);
  if (!contents || !contents->has_value()) return false;
  auto states = parse_window_states(**contents);
  if (!states) return false;
  auto main = states->find("main");
  if (main == states->end()) return false;
  const PersistedWindowState& saved = main->second;
  // Comes before the marker test, so a window below either minimum is refused even with the
  // initialized marker.
  if (saved.width < kMinWidth || saved.height < kMinHeight) return false;
  if (layout_marker_equals(config_dir, kMarkerInitialized)) return true;
  // Without the initialized marker, a size counts as the user's own only if its proportions differ
  // from the default. Against 760 by 560, 800 by 600 gives |1.0526 - 1.0714| = 0.0188, above the
  // tolerance, and is restored. 1520 by 1120 gives 2 - 2 = 0 and is not, since it is merely the
  // default scaled.
  double r = std::fabs(static_cast<double>(saved.width) / kDefaultWidth - static_cast<double>(saved.height) / kDefaultHeight);
  return r > kProportionTolerance;
}

bool decide_at_startup(const std::optional<fs::path>& config_dir) {
  // Without a configuration directory the second test is skipped and the answer is false.
  bool restore = config_dir && should_restore_main_window_state(*config_dir, kWindowStateFileName);
  log::info(log::kRootTarget, "Native saved app layout restore enabled: {}", restore);
  return restore;
}

}  // namespace rorer_edazuri::app_layout
