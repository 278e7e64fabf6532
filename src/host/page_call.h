#pragma once
// What every way a page calls the application shares, whichever road the call took (a request to
// the IPC scheme, or a script message through the shell's own script world): who may call at all,
// how a call's parts become an IpcCall, and the message form the bridge and the back end agree on.
//
// The order of the checks is the same on every road: the calling view and the page's origin first
// (a refusal), then the bridge's frame token (a call without it reaches the application's door as a
// call from elsewhere, which refuses it with its usual answer), and only then the arguments.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/result.h"
#include "host/ipc.h"

namespace rorer_edazuri::host {

// A call refused before it reaches the application: an HTTP-like status and the page's text.
struct CallRefusal {
  int status;
  std::string text;
};

inline constexpr std::string_view kPageMayNotCall = "This page may not call the application.";
// A bug met while judging or dispatching a call; the page gets this and nothing of the bug.
inline constexpr std::string_view kCouldNotAnswer = "The application could not answer this request.";
inline constexpr std::string_view kCallNamesNoCommand = "The call names no command.";
// The request header by which the bridge proves a call came from the main frame's bridge.
inline constexpr std::string_view kFrameTokenHeader = "x-brix-frame";

// The caller test made before anything a page sent is looked at: the call came from one of our
// views, from a page of the app origin, and the application is listening.
std::optional<CallRefusal> refuse_caller(bool known_view, std::string_view origin, bool listening);

// A call as the page made it, before its arguments are read (its payload is an empty object).
// `caller.top_frame` says whether it carried the view's frame token: only the main frame's bridge
// has it, and a call without it keeps its empty payload and reaches the door as a call from
// elsewhere. The token itself is left out of the headers: it stays between the bridge and us.
IpcCall page_call(std::string command, CallerInfo caller, const IpcHeaders& headers);

// The JSON arguments of `command` from their text; an empty text is an empty object.
base::Result<base::Json> call_arguments(std::string_view command, std::string_view text);

// The script-message form of a call. The bridge writes
//   <frame token> "\n" <command, URI-encoded> "\n" <headers as a JSON object> "\n" <arguments JSON>
// and the relay in the shell's script world puts the document's origin and "\n" in front, so the
// origin is the engine's, never the page's say. The arguments come last: they may hold anything.
struct PageMessage {
  std::string origin;
  std::string frame_token;
  std::string command;
  std::string headers_text;
  std::string_view arguments_text;  // into the message's text
};
std::optional<PageMessage> read_page_message(std::string_view text);
// The headers of a message: a JSON object of texts.
base::Result<IpcHeaders> page_message_headers(std::string_view text);

// The view a script message came through, as the back end knows it.
struct MessageReceiver {
  std::string webview_label;
  std::string window_label;
  std::string frame_token;
};

// The call a script message carries, or why it is refused, checked in the scheme's order: who is
// calling (`receiver`: null when the view is not ours or no longer open) before anything the page
// sent, then the frame token, then the arguments. The call's headers are the bridge's and what a
// request to the scheme would carry besides (the content type and the origin).
std::variant<CallRefusal, IpcCall> page_message_call(std::string_view text, const MessageReceiver* receiver,
                                                     bool listening);

// The answer to a script message as the bridge reads it: "j" and the JSON text, "b" and the bytes
// in standard Base64, or "e" and the error text.
std::string page_message_reply(const IpcAnswer& answer);
std::string page_message_refusal(std::string_view text);

}  // namespace rorer_edazuri::host
