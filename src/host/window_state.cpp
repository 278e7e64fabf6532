/*
 * Converts saved window geometry between JSON text and typed records. Reading parses the text
 * while watching for repeated keys, then passes each label's value through parse_record, which
 * lines up ten values for record_from_values; one bad record makes the whole read fail. Writing
 * produces the object form that the reader accepts.
 */
#include "host/window_state.h"

#include <limits>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"

namespace rorer_edazuri::host {

namespace {

// The order is also the layout of array records and the index used in record_from_values, so
// moving a name changes what saved arrays mean.
constexpr const char* kFieldNames[] = {"width",  "height",  "x",         "y",       "prev_x",
                                       "prev_y", "maximized", "visible", "decorated", "fullscreen"};

template <class Int>
base::Result<Int> integer_field(const base::Json& value, const char* name) {
  bool fits = false;
  // Tested first because is_number_integer is also true for unsigned values, and one above the
  // int64 range would wrap there. With a 32-bit unsigned Int, 4294967295 fits and 4294967296 does
  // not; -1 takes the other branch and fails against the minimum 0. Fractions, even 3.0, and
  // non-numbers match neither branch and are refused.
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
  // Holds the first failure; the helpers below then do nothing, so the message names the earliest
  // bad field.
  std::optional<std::string> error;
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
  const base::Json* values[10] = {};
  if (record.is_array()) {
    if (record.size() != 10) return base::err("A window state record must hold exactly ten values.");
    for (std::size_t i = 0; i < 10; ++i) values[i] = &record[i];
  } else if (record.is_object()) {
    // Matching is by name, so key order is free and unknown keys are ignored.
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

base::Result<WindowStates> parse_window_states(std::string_view text) {
  // Labels may repeat (the later one counts), keys inside one record may not: check the records
  // strictly and read the outer object leniently.
  bool duplicate_in_record = false;
  base::Json doc;
  try {
    std::vector<std::set<std::string>> open;
    auto callback = [&](int depth, nlohmann::detail::parse_event_t event, base::Json& parsed) {
      using Event = nlohmann::detail::parse_event_t;
      if (event == Event::object_start) open.emplace_back();
      if (event == Event::object_end && !open.empty()) open.pop_back();
      // Outer labels arrive at depth 1 and record keys at depth 2, so labels are not checked. Each
      // open object has its own set: "x" in two records is fine, twice in one is not.
      if (event == Event::key && depth >= 2 && !open.empty() &&
          !open.back().insert(parsed.get<std::string>()).second) {
        // Returning false would only drop the value, so the repeat is remembered and refused after
        // the parse, even in a record that a later one with the same label replaces.
        duplicate_in_record = true;
      }
      return true;
    };
    doc = base::Json::parse(text.begin(), text.end(), callback);
    if (duplicate_in_record) return base::err("A window state record repeats a key.");
    if (!doc.is_object()) return base::err("The window state file does not hold an object.");
  } catch (const nlohmann::json::exception& e) {
    return base::err(fmt::format("The window state file is not valid JSON: {}", e.what()));
  }
  // The parse kept the later record of a repeated label.
  WindowStates states;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    auto record = parse_record(it.value());
    if (!record) return base::err(record.error());
    states[it.key()] = *record;
  }
  return states;
}

std::string serialize_window_states(const WindowStates& states) {
  // Starts as an object so that an empty set of windows gives {}; a default null would be refused
  // on reading.
  base::OrderedJson doc = base::OrderedJson::object();
  for (const auto& [label, s] : states) {
    // These keys must match kFieldNames exactly, since parse_record looks each one up.
    doc[label] = base::OrderedJson{{"width", s.width},         {"height", s.height},   {"x", s.x},
                                   {"y", s.y},                 {"prev_x", s.prev_x},   {"prev_y", s.prev_y},
                                   {"maximized", s.maximized}, {"visible", s.visible}, {"decorated", s.decorated},
                                   {"fullscreen", s.fullscreen}};
  }
  return base::dump_json_pretty(doc);
}

}  // namespace rorer_edazuri::host
