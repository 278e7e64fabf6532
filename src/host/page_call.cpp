/*
 * Turns what a page sent into an IpcCall or a refusal, and an answer back into message text.
 * page_message_call is the full path for script messages: it splits the text, judges the caller,
 * compares the frame token, and parses headers and arguments only when the token matched. The
 * smaller functions each do one of these steps, so another road can run them in the same order.
 */
#include "host/page_call.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "host/app.h"

namespace rorer_edazuri::host {

std::optional<CallRefusal> refuse_caller(bool known_view, std::string_view origin, bool listening) {
  // All three failures give the same 403 and text, so the page cannot tell which test it failed.
  if (!known_view || origin != kAppOrigin || !listening) return CallRefusal{403, std::string(kPageMayNotCall)};
  return std::nullopt;
}

IpcCall page_call(std::string command, CallerInfo caller, const IpcHeaders& headers) {
  IpcCall call;
  call.name = std::move(command);
  for (const auto& [name, value] : headers.entries()) {
    // The comparison ignores case because header names do; an exact match would let "X-Brix-Frame"
    // through to the handlers.
    if (base::equals_ignore_ascii_case(name, kFrameTokenHeader)) continue;
    call.headers.add(name, value);
  }
  call.caller = std::move(caller);
  call.payload = base::Json::object();
  return call;
}

base::Result<base::Json> call_arguments(std::string_view command, std::string_view text) {
  // Most calls carry no arguments: the bridge sends an empty object then.
  if (text.empty() || text == "{}") return base::Json::object();
  auto parsed = base::parse_json(text);
  if (!parsed) return base::err(fmt::format("The arguments of {} are not valid JSON: {}", command, parsed.error()));
  return std::move(*parsed);
}

namespace {

// The next field up to "\n", moving `rest` past it; nothing when the line has no end.
std::optional<std::string_view> next_line(std::string_view& rest) {
  auto end = rest.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  auto line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return line;
}

}  // namespace

// Four line ends are required, so "o\nt\ncmd\n{}\n[1]" gives the arguments "[1]", while the same
// text without its last line end gives nothing. Line ends after the fourth belong to the
// arguments. A failed next_line leaves the rest as it was, so one check after all four reads is
// enough.
std::optional<PageMessage> read_page_message(std::string_view text) {
  PageMessage message;
  auto origin = next_line(text);
  auto token = next_line(text);
  auto command = next_line(text);
  auto headers = next_line(text);
  if (!origin || !token || !command || !headers) return std::nullopt;
  message.origin = std::string(*origin);
  message.frame_token = std::string(*token);
  message.command = base::percent_decode(*command);
  message.headers_text = std::string(*headers);
  // This stays a view, so the message text must outlive the PageMessage; the other fields are
  // copies.
  message.arguments_text = text;
  return message;
}

base::Result<IpcHeaders> page_message_headers(std::string_view text) {
  if (text == "{}") return IpcHeaders();
  auto parsed = base::parse_json(text);
  if (!parsed || !parsed->is_object()) return base::err("The call's headers are not a JSON object.");
  IpcHeaders headers;
  for (const auto& [name, value] : parsed->items()) {
    if (!value.is_string()) return base::err(fmt::format("The call's header {} is not a text.", name));
    headers.add(name, value.get<std::string>());
  }
  return headers;
}

std::variant<CallRefusal, IpcCall> page_message_call(std::string_view text, const MessageReceiver* receiver,
                                                     bool listening) {
  auto message = read_page_message(text);
  // An unreadable message is judged with an empty origin, which is not the app origin, so it is
  // refused here. That is why message and receiver can be dereferenced below without another
  // check.
  if (auto refusal = refuse_caller(receiver != nullptr, message ? message->origin : "", listening)) return *refusal;
  if (message->command.empty()) return CallRefusal{404, std::string(kCallNamesNoCommand)};

  // A view without a token has no bridge: nothing can prove it came from one.
  const bool from_bridge = !receiver->frame_token.empty() && message->frame_token == receiver->frame_token;
  IpcHeaders headers;
  if (from_bridge) {
    auto given = page_message_headers(message->headers_text);
    if (!given) return CallRefusal{400, given.error()};
    headers = std::move(*given);
  }
  headers.add("Content-Type", "application/json");
  headers.add("Origin", message->origin);
  IpcCall call = page_call(message->command,
                           CallerInfo{receiver->webview_label, receiver->window_label, from_bridge, message->origin},
                           headers);
  // Without the token the call goes on with top_frame false and an empty payload; its arguments
  // are not parsed, so malformed ones cause no 400.
  if (!from_bridge) return call;
  auto arguments = call_arguments(call.name, message->arguments_text);
  if (!arguments) return CallRefusal{400, arguments.error()};
  call.payload = std::move(*arguments);
  return call;
}

// The first letter tells the bridge how to read the rest: a null JSON value becomes "jnull", and
// the bytes "hi" become "baGk=".
std::string page_message_reply(const IpcAnswer& answer) {
  switch (answer.kind) {
    case IpcAnswer::Kind::json:
      return "j" + answer.json_text();
    case IpcAnswer::Kind::bytes: {
      const auto* data = reinterpret_cast<const std::uint8_t*>(answer.bytes.data());
      return "b" + base::base64_encode({data, answer.bytes.size()});
    }
    case IpcAnswer::Kind::error:
      return page_message_refusal(answer.error);
  }
  return page_message_refusal("The application could not answer this request.");
}

std::string page_message_refusal(std::string_view text) { return "e" + std::string(text); }

}  // namespace rorer_edazuri::host
