#pragma once
// The payload of an event on its way to pages: the value native listeners read, and the JSON text
// a page receives. Most payloads are written from their value; a record whose key order is part of
// its format keeps the text as it was written, in that order.

#include <string>
#include <utility>

#include "base/json.h"

namespace rorer_edazuri::host {

struct EventPayload {
  base::Json value;
  std::string text;

  static EventPayload of(base::Json value) {
    std::string text = base::dump_json(value);
    return EventPayload{std::move(value), std::move(text)};
  }
  static EventPayload ordered(const base::OrderedJson& record) {
    return EventPayload{base::Json(record), base::dump_json(record)};
  }
};

}  // namespace rorer_edazuri::host
