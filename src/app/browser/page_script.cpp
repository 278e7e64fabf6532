#include "app/browser/page_script.h"

#include "base/text.h"
#include "host/command_args.h"

namespace rorer_edazuri::browser_webview {

namespace {

// The text the page wrote for its value; a failed run has no text.
PageAnswer answer_text(base::Result<base::Json> value) {
  if (!value) return std::move(value).take_error();
  return base::dump_json(*value);
}

}  // namespace

std::function<void(base::Result<base::Json>)> page_script_answered(std::shared_ptr<AnswerSlot<PageAnswer>> slot) {
  return [slot](base::Result<base::Json> value) { slot->deliver(answer_text(std::move(value))); };
}

std::function<void(base::Result<base::Json>)> find_script_answered(std::shared_ptr<AnswerSlot<bool>> slot) {
  return [slot](base::Result<base::Json> value) {
    auto text = answer_text(std::move(value));
    slot->deliver(text && base::trim(*text) == "true");
  };
}

base::Result<base::Json> decode_page_answer(std::string_view answer_text) {
  auto outer = base::parse_json(answer_text);
  if (!outer) return std::move(outer).take_error();
  return decode_page_value(*outer);
}

base::Result<base::Json> decode_page_value(const base::Json& value) {
  if (!value.is_string()) return base::err(host::invalid_type(value, "a string"));
  return base::parse_json(value.get<std::string>());
}

base::Result<base::Json> run_page_script(host::Webview& view, const std::string& script) {
  auto future = [&] {
    auto slot = std::make_shared<AnswerSlot<PageAnswer>>();
    auto taken = slot->take_future();
    // The callback owns the only other share of the slot: dropped unanswered, the channel closes.
    view.eval_in_world(script, std::string(kShellWorld), page_script_answered(std::move(slot)));
    return taken;
  }();
  auto answer = wait_for_answer(future, kPageScriptLimit.get());
  if (!answer) return std::move(answer).take_error();
  if (!*answer) return std::move(*answer).take_error();
  return decode_page_answer(**answer);
}

}  // namespace rorer_edazuri::browser_webview
