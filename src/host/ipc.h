#pragma once
// One call from a page to the shell, and the channel that answers it.
//
// A call carries the command name, its payload (a JSON value, or the raw bytes of a binary body),
// the request headers and who made it: the webview and window labels, whether the page's top frame
// made it, and the page's origin. It is answered exactly once, with a JSON value, bytes or an error
// text, from any thread and possibly long after the handler returned. A call whose every handle is
// dropped unanswered is answered with an error, so a page never waits forever on a forgotten call.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"

namespace rorer_edazuri::host {

// A binary request body, kept apart from JSON so a string payload is never mistaken for bytes.
struct RawBody {
  std::string bytes;
};

using IpcPayload = std::variant<base::Json, RawBody>;

// Request headers as they came. Names are compared without regard to ASCII case.
class IpcHeaders {
 public:
  IpcHeaders() = default;
  IpcHeaders(std::initializer_list<std::pair<std::string, std::string>> entries) : entries_(entries) {}
  void add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  // The first value under `name`, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Who made the call, as the back end saw it (never as the page claims it).
struct CallerInfo {
  std::string webview_label;
  std::string window_label;
  bool top_frame = true;  // false for a call from an iframe
  std::string origin;     // the page's origin, e.g. "brix://localhost"
};

struct IpcAnswer {
  enum class Kind { json, bytes, error };
  Kind kind = Kind::json;
  base::Json value;   // kind json
  std::string bytes;  // kind bytes
  std::string error;  // kind error: one sentence the page receives as the rejection
  // Kind json whose keys must reach the page in a fixed order: the text as written.
  std::optional<std::string> ordered_text;

  static IpcAnswer json(base::Json value) { return IpcAnswer{Kind::json, std::move(value), {}, {}, {}}; }
  // A record whose key order is part of its format; `value` holds the same content for readers.
  static IpcAnswer ordered_json(const base::OrderedJson& record) {
    return IpcAnswer{Kind::json, base::Json(record), {}, {}, base::dump_json(record)};
  }
  // A record already written as JSON text (a large one, written once): `value` stays null.
  static IpcAnswer written_json(std::string text) {
    return IpcAnswer{Kind::json, nullptr, {}, {}, std::move(text)};
  }
  static IpcAnswer raw(std::string bytes) { return IpcAnswer{Kind::bytes, nullptr, std::move(bytes), {}, {}}; }
  static IpcAnswer failure(std::string error) { return IpcAnswer{Kind::error, nullptr, {}, std::move(error), {}}; }

  // The JSON text sent to the page.
  std::string json_text() const { return ordered_text ? *ordered_text : base::dump_json(value); }
};

using AnswerSink = std::function<void(IpcAnswer)>;

// The answer channel. Copies share one channel; the first answer wins and later ones are ignored.
class Responder {
 public:
  Responder() = default;
  // `command` names the call in the answer given when every handle is dropped unanswered.
  Responder(std::string command, AnswerSink sink);

  bool resolve(base::Json value) const { return send(IpcAnswer::json(std::move(value))); }
  bool resolve_bytes(std::string bytes) const { return send(IpcAnswer::raw(std::move(bytes))); }
  bool reject(std::string error) const { return send(IpcAnswer::failure(std::move(error))); }
  // Returns false when the call was already answered.
  bool send(IpcAnswer answer) const;
  bool answered() const;

 private:
  struct Channel;
  std::shared_ptr<Channel> channel_;
};

struct IpcCall {
  std::string name;
  IpcPayload payload = base::Json::object();
  IpcHeaders headers;
  CallerInfo caller;
  Responder responder;
  // The call's place in the order calls reached the door, from 1; stamped there, on the main
  // thread. An asynchronous body starts later, and calls that came after it may have run by then:
  // this tells which came first.
  std::uint64_t arrival = 0;

  bool has_raw_body() const { return std::holds_alternative<RawBody>(payload); }
  const base::Json* json() const { return std::get_if<base::Json>(&payload); }
  const RawBody* raw() const { return std::get_if<RawBody>(&payload); }
};

}  // namespace rorer_edazuri::host
