/*
 * Turns the JSON values of a call's arguments into C++ values, or into the error text that answers
 * the call. CommandArgs::lookup finds the value under a key, the ArgReader for the wanted type
 * converts it, and a failed reader returns a bare description, which the templates in the header
 * wrap with invalid_args. Readers for lists and records call the simpler readers or repeat their
 * checks per element, and stop at the first failure. Nothing here keeps state between calls.
 */
#include "host/command_args.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace rorer_edazuri::host {

// Scalars are shown with their value, while arrays and objects are named by kind only, so a large
// payload never ends up in the error text.
std::string describe_unexpected(const base::Json& value) {
  switch (value.type()) {
    case base::Json::value_t::null:
      return "null";
    case base::Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case base::Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case base::Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case base::Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case base::Json::value_t::string:
      // dump() writes the string as JSON, so the quotes come with it and inner quotes or line
      // breaks appear escaped.
      return fmt::format("string {}", value.dump());
    case base::Json::value_t::array:
      return "sequence";
    case base::Json::value_t::object:
      return "map";
    default:
      return "a value";
  }
}

std::string invalid_type(const base::Json& got, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(got), expected);
}

std::string invalid_value(const base::Json& got, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_unexpected(got), expected);
}

base::Result<std::string> ArgReader<std::string>::read(const base::Json& value) {
  if (!value.is_string()) return base::err(invalid_type(value, "a string"));
  return value.get<std::string>();
}

base::Result<bool> ArgReader<bool>::read(const base::Json& value) {
  if (!value.is_boolean()) return base::err(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

namespace {
// Tells two failures apart: a number that is an integer but out of range is an invalid value,
// anything else an invalid type. For u16, 70000 exceeds 65535 and gives "invalid value: integer
// `70000`, expected u16", whereas 1.5 is stored as a float, passes both integer branches and gives
// an invalid type.
template <class Int>
base::Result<Int> read_unsigned(const base::Json& value, std::string_view expected) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > std::numeric_limits<Int>::max()) return base::err(invalid_value(value, expected));
    return static_cast<Int>(number);
  }
  // is_number_integer() holds for unsigned numbers too, so the unsigned branch has to come first;
  // otherwise a value above the int64 maximum would be read through the signed type and come out
  // negative.
  if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    // The sign is tested before the cast: -1 cast to uint64_t is the largest u64 and would pass
    // the range test for that type.
    if (number < 0 || static_cast<std::uint64_t>(number) > std::numeric_limits<Int>::max()) {
      return base::err(invalid_value(value, expected));
    }
    return static_cast<Int>(number);
  }
  return base::err(invalid_type(value, expected));
}
}  // namespace

base::Result<std::uint16_t> ArgReader<std::uint16_t>::read(const base::Json& value) {
  return read_unsigned<std::uint16_t>(value, "u16");
}

base::Result<std::uint64_t> ArgReader<std::uint64_t>::read(const base::Json& value) {
  return read_unsigned<std::uint64_t>(value, "u64");
}

// Integers are accepted as well and converted; beyond 2^53 the nearest double may differ from the
// number sent.
base::Result<double> ArgReader<double>::read(const base::Json& value) {
  if (!value.is_number()) return base::err(invalid_type(value, "f64"));
  return value.get<double>();
}

base::Result<std::vector<std::string>> ArgReader<std::vector<std::string>>::read(const base::Json& value) {
  if (!value.is_array()) return base::err(invalid_type(value, "a sequence"));
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const auto& item : value) {
    // One wrong element refuses the whole list, and the error describes that element without its
    // position.
    if (!item.is_string()) return base::err(invalid_type(item, "a string"));
    items.push_back(item.get<std::string>());
  }
  return items;
}

base::Result<base::Json> ArgReader<base::Json>::read(const base::Json& value) {
  if (!value.is_object()) return base::err(invalid_type(value, "a map"));
  return value;
}

base::Result<ViewBounds> ArgReader<ViewBounds>::read(const base::Json& value) {
  ViewBounds bounds;
  // slots and keys run in parallel: entry i of one belongs to entry i of the other, and the same
  // order is the order of the array form. A new field must go at the same place in both.
  double* const slots[] = {&bounds.x, &bounds.y, &bounds.width, &bounds.height, &bounds.viewport_width};
  const char* const keys[] = {"x", "y", "width", "height", "viewportWidth"};
  constexpr std::size_t kFields = std::size(keys);
  if (value.is_array()) {
    // The array form needs exactly five numbers. Four give "invalid length 4, expected struct
    // ViewBounds with 5 elements", and six are refused by the check below rather than cut short.
    if (value.size() < kFields) {
      return base::err(fmt::format("invalid length {}, expected struct ViewBounds with {} elements", value.size(), kFields));
    }
    if (value.size() > kFields) return base::err(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    for (std::size_t i = 0; i < kFields; ++i) {
      auto number = ArgReader<double>::read(value[i]);
      if (!number) return std::move(number).take_error();
      *slots[i] = *number;
    }
    return bounds;
  }
  if (!value.is_object()) return base::err(invalid_type(value, "struct ViewBounds"));
  for (std::size_t i = 0; i < kFields; ++i) {
    auto it = value.find(keys[i]);
    // Only an absent key is reported as missing; a key that is present with null reaches the
    // double reader and fails as an invalid type.
    if (it == value.end()) return base::err(fmt::format("missing field `{}`", keys[i]));
    auto number = ArgReader<double>::read(*it);
    if (!number) return std::move(number).take_error();
    *slots[i] = *number;
  }
  return bounds;
}

base::Result<std::vector<ViewBounds>> ArgReader<std::vector<ViewBounds>>::read(const base::Json& value) {
  if (!value.is_array()) return base::err(invalid_type(value, "a sequence"));
  std::vector<ViewBounds> list;
  for (const auto& item : value) {
    auto bounds = ArgReader<ViewBounds>::read(item);
    if (!bounds) return std::move(bounds).take_error();
    list.push_back(*bounds);
  }
  return list;
}

base::Result<AcceleratorMap> ArgReader<AcceleratorMap>::read(const base::Json& value) {
  if (!value.is_object()) return base::err(invalid_type(value, "a map"));
  AcceleratorMap map;
  for (const auto& [key, accelerator] : value.items()) {
    if (accelerator.is_null()) {
      // A null keeps its key in the map with no text, so the caller can tell an action set to none
      // from one that was not mentioned.
      map[key] = std::nullopt;
    } else if (accelerator.is_string()) {
      map[key] = accelerator.get<std::string>();
    } else {
      return base::err(invalid_type(accelerator, "a string"));
    }
  }
  return map;
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view description) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, description);
}

std::string state_not_managed(std::string_view command, std::string_view key) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
      command);
}

// Has three outcomes: an error, a pointer to the value, or a successful null pointer for an absent
// optional key. The pointer leads into the call's own payload, so it must not be used after that
// is gone. A JSON payload that is not an object, such as an array, counts as having no keys.
base::Result<const base::Json*> CommandArgs::lookup(std::string_view key, bool required) const {
  const base::Json* payload = call_.json();
  if (!payload) {
    return base::err(invalid_args(
        call_.name, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call_.name, key)));
  }
  if (payload->is_object()) {
    auto it = payload->find(key);
    if (it != payload->end()) return &*it;
  }
  if (required) {
    return base::err(invalid_args(call_.name, key, fmt::format("command {} missing required key {}", call_.name, key)));
  }
  // Reached only when required is false, which is why required() may dereference its result
  // unchecked while optional() tests for null first.
  return static_cast<const base::Json*>(nullptr);
}

}  // namespace rorer_edazuri::host
