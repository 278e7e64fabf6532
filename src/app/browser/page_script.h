#pragma once
// Scripts the shell runs in a tab's page, and how their answers come back to the waiting command.
// They run in the shell's own script world: the page's document is shared, its globals are not,
// so a page cannot plant or replace what the shell keeps there.
//
// The webview reports a script's value once, on the main thread, to a completion callback that
// owns an answer slot; the waiting task holds the other end. The first delivery wins; a callback
// dropped without an answer closes the channel.

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/time_limit.h"
#include "host/window.h"

namespace rorer_edazuri::browser_webview {

// The script world every page script of the shell runs in.
inline constexpr std::string_view kShellWorld = "brix-shell";

inline base::TimeLimit kPageScriptLimit{"page script answer", std::chrono::seconds(5)};

inline constexpr std::string_view kPageDidNotAnswer = "page did not answer";
inline constexpr std::string_view kChannelClosed = "channel closed";

// One answer, delivered at most once, for a waiting side that may have given up.
template <class T>
class AnswerSlot {
 public:
  AnswerSlot() : future_(promise_.get_future()) {}
  // The first call delivers; later ones are dropped.
  void deliver(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (delivered_) return;
    delivered_ = true;
    promise_.set_value(std::move(value));
  }
  std::future<T> take_future() { return std::move(future_); }

 private:
  std::mutex mutex_;
  bool delivered_ = false;
  std::promise<T> promise_;
  std::future<T> future_;
};

// The waiting side's outcome: the value, nothing within the limit, or a channel that closed.
template <class T>
base::Result<T> wait_for_answer(std::future<T>& future, std::chrono::milliseconds limit) {
  if (future.wait_for(limit) != std::future_status::ready) return base::err(std::string(kPageDidNotAnswer));
  try {
    return future.get();
  } catch (const std::future_error&) {
    return base::err(std::string(kChannelClosed));
  }
}

// The page's answer as the text the page wrote: the JSON text of the script's value.
using PageAnswer = base::Result<std::string>;

// Completion callbacks, each owning a fresh slot: the answer text unchanged, or (find) whether it
// is exactly `true` after white space is trimmed.
std::function<void(base::Result<base::Json>)> page_script_answered(std::shared_ptr<AnswerSlot<PageAnswer>> slot);
std::function<void(base::Result<base::Json>)> find_script_answered(std::shared_ptr<AnswerSlot<bool>> slot);

// Runs `script` in the tab's page (the shell's world) and answers the value the page returned,
// which the page encodes as a JSON string holding JSON text. Errors: the host's text, "page did
// not answer" after kPageScriptLimit, "channel closed", or the JSON reader's message when the
// answer is not a JSON string or that string is not JSON.
base::Result<base::Json> run_page_script(host::Webview& view, const std::string& script);

// The JSON value inside a page's answer text (a JSON string whose content is JSON).
base::Result<base::Json> decode_page_answer(std::string_view answer_text);
// The same for a value the page already answered: it must be a string holding JSON text.
base::Result<base::Json> decode_page_value(const base::Json& value);

}  // namespace rorer_edazuri::browser_webview
