#pragma once
// Small helpers for plugin command bodies: read an argument or answer the call with the reader's
// error, and answer a Status.

#include <optional>
#include <string_view>

#include "host/command_args.h"
#include "host/plugin.h"

namespace rorer_edazuri::host {

// Reads a keyed argument of a plugin call; on failure the error is answered and nothing returned.
template <class T>
std::optional<T> take(PluginCall& call, std::string_view key) {
  auto value = CommandArgs(call.call).required<T>(key);
  if (!value) {
    call.call.responder.reject(value.error());
    return std::nullopt;
  }
  return std::move(value).value();
}

// An optional argument: the outer optional is empty when the call was answered with an error.
template <class T>
std::optional<std::optional<T>> take_optional(PluginCall& call, std::string_view key) {
  auto value = CommandArgs(call.call).optional<T>(key);
  if (!value) {
    call.call.responder.reject(value.error());
    return std::nullopt;
  }
  return std::move(value).value();
}

// Any JSON value under `key`, lists included; a missing key or null is answered as the readers do.
inline std::optional<base::Json> take_value(PluginCall& call, std::string_view key) {
  if (const auto* args = call.call.json(); args && args->is_object()) {
    auto it = args->find(key);
    if (it != args->end() && !it->is_null()) return *it;
  }
  return take<base::Json>(call, key);  // answers the missing key (or the wrong payload) and gives nothing
}

// The same for an optional key: an absent key or null is an empty inner optional.
inline std::optional<std::optional<base::Json>> take_optional_value(PluginCall& call, std::string_view key) {
  if (const auto* args = call.call.json(); args && args->is_object()) {
    auto it = args->find(key);
    if (it == args->end() || it->is_null()) return std::optional<base::Json>();
    return std::optional<base::Json>(*it);
  }
  return take_optional<base::Json>(call, key);
}

inline void answer_status(PluginCall& call, const base::Status& status) {
  if (status) {
    call.call.responder.resolve(nullptr);
  } else {
    call.call.responder.reject(status.error());
  }
}

template <class T>
void answer_result(PluginCall& call, const base::Result<T>& result) {
  if (result) {
    call.call.responder.resolve(*result);
  } else {
    call.call.responder.reject(result.error());
  }
}

}  // namespace rorer_edazuri::host
