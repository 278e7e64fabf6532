#pragma once
// Scripts the shell runs in a tab's page, and how their answers come back to the waiting command.
// They run in the shell's own script world: the page's document is shared, its globals are not,
// so a page cannot plant or replace what the shell keeps there.
//
// The webview reports a script's value once, on the main thread, to a completion callback that
// answers the command's call; a deadline answers it when the page does not (deliverer.h). No
// thread waits for a page.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/browser/browser_views.h"
#include "app/browser/deliverer.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time_limit.h"
#include "host/ipc.h"
#include "host/window.h"

namespace rorer_edazuri::browser_webview {

// The script world every page script of the shell runs in.
inline constexpr std::string_view kShellWorld = "brix-shell";

inline base::TimeLimit kPageScriptLimit{"page script answer", std::chrono::seconds(5)};

inline constexpr std::string_view kPageDidNotAnswer = "page did not answer";
inline constexpr std::string_view kChannelClosed = "channel closed";

// The completion callbacks of a page script, each answering the call through `delivery`:
// with the page's value decoded (a JSON string holding JSON text), or (find) with whether the
// value is exactly `true` after white space is trimmed; a view that cannot run the script (it
// closed) answers its error to both. Dropped without a call, they answer "channel closed" and
// false. A value that does not read as JSON answers the reader's message, which ends with
// " at line L column C".
std::function<void(base::Result<base::Json>)> page_script_answered(const std::shared_ptr<Deliverer>& delivery);
std::function<void(base::Result<base::Json>)> find_script_answered(const std::shared_ptr<Deliverer>& delivery);

// Runs `script` in the tab's page (the shell's world) and answers the call with the value the
// page returned, which the page encodes as a JSON string holding JSON text. Errors: the host's
// text, "page did not answer" after kPageScriptLimit, "channel closed", or the JSON reader's
// message when the answer is not a JSON string or that string is not JSON. Returns at once; the
// command returns Deferred.
void run_page_script(BrowserViews& views, host::Webview& view, const std::string& script, host::Responder responder);
// The same for a find step: answers true or false; false also when the page does not answer in
// time or lets go of the callback; the view's error when it closed before the script ran.
void run_find_script(BrowserViews& views, host::Webview& view, const std::string& script, host::Responder responder);

// The JSON value inside a page's answer text (a JSON string whose content is JSON).
base::Result<base::Json> decode_page_answer(std::string_view answer_text);
// The same for a value the page already answered: it must be a string holding JSON text.
base::Result<base::Json> decode_page_value(const base::Json& value);

}  // namespace rorer_edazuri::browser_webview
