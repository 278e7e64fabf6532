/*
 * Reads JSON text into nlohmann values, fetches typed fields from them and writes values back as
 * text. Reading starts with a flat scan for nesting depth, so a document beyond the limit is
 * refused before the library builds anything from it. The strict and lenient readers share one
 * template and differ in whether a callback tracks the keys of open objects. Library exceptions
 * raised while parsing become error results. The field readers look a key up through one helper
 * and share their error texts. Lone surrogate escapes are rewritten on the raw text, so that step
 * has to come before parsing.
 */
#include "base/json.h"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace rorer_edazuri::base {

namespace {

// Whether arrays and objects nest deeper than `limit` anywhere in `text` (strings skipped). A
// document that is not JSON may be judged loosely here: the parser refuses it anyway.
bool nests_deeper_than(std::string_view text, int limit) {
  // The scan is a loop with a counter, so its own stack use does not grow with the input. Brackets
  // inside strings are text and must not count: "[[[" as a string value adds no depth.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Exactly `limit` levels pass: with 512, the 513th open bracket is the first to be refused.
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

template <class J>
Result<J> parse_with_key_check(std::string_view text, bool refuse_duplicates) {
  if (nests_deeper_than(text, kMaxJsonDepth)) {
    return err(fmt::format("The JSON document nests arrays and objects deeper than {} levels.", kMaxJsonDepth));
  }
  // One key set per object still open, innermost last. {"a":{"a":1}} passes because each object
  // has its own set, while {"a":1,"a":2} is caught.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  auto callback = [&](int /*depth*/, nlohmann::detail::parse_event_t event, J& parsed) -> bool {
    using Event = nlohmann::detail::parse_event_t;
    if (!refuse_duplicates) return true;
    switch (event) {
      case Event::object_start:
        open_objects.emplace_back();
        break;
      case Event::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Event::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.template get<std::string>()).second &&
            duplicate.empty()) {
          duplicate = parsed.template get<std::string>();
        }
        break;
      default:
        break;
    }
    // Returning true keeps the value. Parsing runs on after a repeat, so a syntax error later in
    // the text is reported instead of the duplicate key.
    return true;
  };
  try {
    J value = J::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    if (!duplicate.empty()) {
      return err(fmt::format("The JSON document repeats the key \"{}\" in one object.", duplicate));
    }
    return value;
  } catch (const nlohmann::json::parse_error& e) {
    return err(fmt::format("The JSON document could not be read at byte {}: {}", e.byte, e.what()));
  } catch (const nlohmann::json::exception& e) {
    // Not only syntax: a number too large for a double ("1e999") is an out_of_range error, and
    // whatever else the library throws on a hostile document is an answer here, never a crash.
    return err(fmt::format("The JSON document could not be read: {}", e.what()));
  }
}

// Gives null both for a missing key and for a value that is no object, so `require_*` call either
// one missing. The pointer leads into `object` and holds only while that value lives unchanged.
const Json* find_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Error missing(std::string_view key) { return err(fmt::format("The field \"{}\" is missing.", key)); }
Error wrong_type(std::string_view key, const char* wanted, const Json& got) {
  return err(fmt::format("The field \"{}\" must be {}, not {}.", key, wanted, describe_json_type(got)));
}

}  // namespace

Result<Json> parse_json_strict(std::string_view text) { return parse_with_key_check<Json>(text, true); }
Result<OrderedJson> parse_json_strict_ordered(std::string_view text) {
  return parse_with_key_check<OrderedJson>(text, true);
}
Result<Json> parse_json(std::string_view text) { return parse_with_key_check<Json>(text, false); }

std::string json_position(std::string_view text, std::size_t bytes) {
  // A count past the end is clamped to the whole text.
  const auto read = text.substr(0, std::min(bytes, text.size()));
  const auto lines = static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  const auto line_start = read.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? read.size() : read.size() - line_start - 1;
  return fmt::format(" at line {} column {}", lines + 1, column);
}

Result<Json> parse_json_reporting_position(std::string_view text) {
  if (nests_deeper_than(text, kMaxJsonDepth)) {
    return err(fmt::format("recursion limit exceeded{}", json_position(text, text.size())));
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // The library's text reads "[json.exception.parse_error.101] parse error at line 1, column 2:
    // <what went wrong>"; only what went wrong is kept, with the place in the reader's own form.
    std::string what = e.what();
    const auto colon = what.find(": ");
    // Cuts through the first ": ", which ends the library's own position. If there is none, the
    // whole text stays.
    if (colon != std::string::npos) what.erase(0, colon + 2);
    return err(what + json_position(text, e.byte));
  } catch (const nlohmann::json::exception& e) {
    // Only parse_error carries a byte offset, so other library errors are reported without a
    // place.
    return err(fmt::format("The JSON document could not be read: {}", e.what()));
  }
}

std::string describe_json_type(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    // The library also stores 1.0 and 1e3 as floating point, so the integer readers refuse them.
    case Json::value_t::number_float: return "a number with a fraction";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "a value of another kind";
  }
}

Result<std::string> require_string(const Json& object, std::string_view key) {
  const Json* v = find_field(object, key);
  if (v == nullptr) return missing(key);
  if (!v->is_string()) return wrong_type(key, "a string", *v);
  return v->get<std::string>();
}

Result<bool> require_bool(const Json& object, std::string_view key) {
  const Json* v = find_field(object, key);
  if (v == nullptr) return missing(key);
  if (!v->is_boolean()) return wrong_type(key, "a boolean", *v);
  return v->get<bool>();
}

Result<std::uint64_t> require_u64(const Json& object, std::string_view key) {
  const Json* v = find_field(object, key);
  if (v == nullptr) return missing(key);
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned, but a value built in code from a signed
  // integer keeps the signed kind. This accepts a signed 5 and refuses -1.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return wrong_type(key, "a non-negative integer", *v);
}

Result<std::int64_t> require_i64(const Json& object, std::string_view key) {
  const Json* v = find_field(object, key);
  if (v == nullptr) return missing(key);
  // is_number_integer() is true for unsigned values too. They are excluded here so that the next
  // test can check their range.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  // 9223372036854775807 is accepted and 9223372036854775808 refused; without the bound the cast
  // would turn the latter negative.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  }
  return wrong_type(key, "an integer", *v);
}

Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key) {
  const Json* v = find_field(object, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return wrong_type(key, "a string", *v);
  return std::optional<std::string>{v->get<std::string>()};
}

Result<std::optional<bool>> optional_bool(const Json& object, std::string_view key) {
  const Json* v = find_field(object, key);
  if (v == nullptr || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return wrong_type(key, "a boolean", *v);
  return std::optional<bool>{v->get<bool>()};
}

Result<std::optional<std::uint64_t>> optional_u64(const Json& object, std::string_view key) {
  const Json* v = find_field(object, key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
  // Once null and missing are dealt with, the number rules are left to require_u64, so both
  // readers accept the same range.
  auto value = require_u64(object, key);
  if (!value) return std::move(value).take_error();
  return std::optional<std::uint64_t>{*value};
}

namespace {

// The UTF-16 unit of a "\uXXXX" escape at `i` (the backslash), or -1.
int escaped_unit(std::string_view text, std::size_t i) {
  // The length test comes first, so an index at or past the end gives -1 and callers may probe
  // ahead without checking.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int digit = hex_digit_value(text[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

}  // namespace

std::string replace_lone_surrogate_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    const int unit = escaped_unit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      out.append(text.substr(i, 2));  // another escape, or a plain "\u" unit: copied whole
      i += 2;
      continue;
    }
    const int next = escaped_unit(text, i + 6);
    if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      out.append(text.substr(i, 12));
      i += 12;
    } else {
      out += "\\ufffd";
      i += 6;
    }
  }
  return out;
}

// An indent of -1 puts everything on one line, and `false` leaves non-ASCII text as UTF-8 instead
// of escaping it.
std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string dump_json_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace rorer_edazuri::base
