#pragma once
// Reading a command's parameters from its call, with the error texts pages see.
//
// Keyed arguments are taken by their camelCase key from a JSON object payload, in the order the
// command declares them; the first failure answers the call:
//   invalid args `{key}` for command `{name}`: {what went wrong}
// where the description is one of
//   command {name} expected a value for key {key} but the IPC call used a bytes payload
//   command {name} missing required key {key}
//   invalid type: <what came>, expected <what was wanted>
//   invalid value: <what came>, expected <what was wanted>
// An optional argument that is absent or null is unset. Unknown keys are ignored.
//
// The types a command may declare are the ArgReader specializations below; a subsystem adds its
// own record types by specializing ArgReader<T> (read + expected).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "host/app_handle.h"
#include "host/ipc.h"

namespace rorer_edazuri::host {

// "integer `70000`", "string \"abc\"", "null", ...: how the reader names a JSON value it refused.
std::string describe_unexpected(const base::Json& value);
// "invalid type: <got>, expected <expected>"
std::string invalid_type(const base::Json& got, std::string_view expected);
// "invalid value: <got>, expected <expected>"
std::string invalid_value(const base::Json& got, std::string_view expected);

template <class T>
struct ArgReader;  // static base::Result<T> read(const base::Json&); the error is the description only

template <>
struct ArgReader<std::string> {
  static base::Result<std::string> read(const base::Json& value);
};
template <>
struct ArgReader<bool> {
  static base::Result<bool> read(const base::Json& value);
};
// Ports: an integer 0 to 65535.
template <>
struct ArgReader<std::uint16_t> {
  static base::Result<std::uint16_t> read(const base::Json& value);
};
// Non-negative integers.
template <>
struct ArgReader<std::uint64_t> {
  static base::Result<std::uint64_t> read(const base::Json& value);
};
template <>
struct ArgReader<double> {
  static base::Result<double> read(const base::Json& value);
};
template <>
struct ArgReader<std::vector<std::string>> {
  static base::Result<std::vector<std::string>> read(const base::Json& value);
};
// Any JSON object, taken as it came.
template <>
struct ArgReader<base::Json> {
  static base::Result<base::Json> read(const base::Json& value);
};

// A browser-view rectangle as the front end measures it, in its page's CSS pixels, with the
// page's viewport width at the time. Sent as an object of the five keys ("viewportWidth" last;
// other keys are ignored) or as an array of the five numbers in this order.
struct ViewBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double viewport_width = 0;  // "viewportWidth"
};
template <>
struct ArgReader<ViewBounds> {
  static base::Result<ViewBounds> read(const base::Json& value);
};
template <>
struct ArgReader<std::vector<ViewBounds>> {
  static base::Result<std::vector<ViewBounds>> read(const base::Json& value);
};

// Menu action name to accelerator text, or null for none.
using AcceleratorMap = std::map<std::string, std::optional<std::string>>;
template <>
struct ArgReader<AcceleratorMap> {
  static base::Result<AcceleratorMap> read(const base::Json& value);
};

// "invalid args `{key}` for command `{name}`: {description}"
std::string invalid_args(std::string_view command, std::string_view key, std::string_view description);
// "state not managed for field `{key}` on command `{name}`. You must call `.manage()` before using this command"
std::string state_not_managed(std::string_view command, std::string_view key);

// Keyed arguments of one call.
class CommandArgs {
 public:
  explicit CommandArgs(const IpcCall& call) : call_(call) {}

  template <class T>
  base::Result<T> required(std::string_view key) const {
    auto value = lookup(key, true);
    if (!value) return std::move(value).take_error();
    auto read = ArgReader<T>::read(**value);
    if (!read) return base::err(invalid_args(call_.name, key, read.error()));
    return read;
  }

  template <class T>
  base::Result<std::optional<T>> optional(std::string_view key) const {
    auto value = lookup(key, false);
    if (!value) return std::move(value).take_error();
    if (!*value || (*value)->is_null()) return std::optional<T>();
    auto read = ArgReader<T>::read(**value);
    if (!read) return base::err(invalid_args(call_.name, key, read.error()));
    return std::optional<T>(std::move(read).value());
  }

 private:
  // The value under `key`: null pointer when absent; an error for a bytes payload, or for a
  // missing required key.
  base::Result<const base::Json*> lookup(std::string_view key, bool required) const;
  const IpcCall& call_;
};

// A managed state a command takes, with the key its error text names.
template <class T>
base::Result<std::shared_ptr<T>> take_state(AppHandle& app, std::string_view command, std::string_view key) {
  auto state = app.try_state<T>();
  if (!state) return base::err(state_not_managed(command, key));
  return state;
}

}  // namespace rorer_edazuri::host
