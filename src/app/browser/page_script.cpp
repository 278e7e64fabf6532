#include "app/browser/page_script.h"

#include "base/text.h"
#include "host/command_args.h"

namespace rorer_edazuri::browser_webview {

namespace {

// The text the page wrote for its value; a failed run has no text.
base::Result<std::string> answer_text(base::Result<base::Json> value) {
  if (!value) return std::move(value).take_error();
  return base::dump_json(*value);
}

}  // namespace

std::function<void(base::Result<base::Json>)> page_script_answered(const std::shared_ptr<Deliverer>& delivery) {
  return delivery->completion<base::Result<base::Json>>(
      [](base::Result<base::Json> value) -> host::CommandResult {
        if (!value) return std::move(value).take_error();
        // The page's JSON text goes to the front end as the page wrote it, once it reads as JSON.
        if (auto decoded = decode_page_value(*value); !decoded) return std::move(decoded).take_error();
        return host::reply_json_text(value->get<std::string>());
      },
      base::err(std::string(kChannelClosed)));
}

std::function<void(base::Result<base::Json>)> find_script_answered(const std::shared_ptr<Deliverer>& delivery) {
  return delivery->completion<base::Result<base::Json>>(
      [](base::Result<base::Json> value) -> host::CommandResult {
        // An error here is the view's own (it closed before the script ran): the call hears it.
        auto text = answer_text(std::move(value));
        if (!text) return std::move(text).take_error();
        return host::reply(base::trim(*text) == "true");
      },
      host::reply(false));
}

base::Result<base::Json> decode_page_answer(std::string_view answer_text) {
  auto outer = base::parse_json_reporting_position(answer_text);
  if (!outer) return std::move(outer).take_error();
  return decode_page_value(*outer);
}

base::Result<base::Json> decode_page_value(const base::Json& value) {
  if (!value.is_string()) {
    // Where a reader of the value's text finds out: after a whole plain value, at the first
    // character of an array or object.
    const std::string text = base::dump_json(value);
    const std::size_t read = value.is_structured() ? 1 : text.size();
    return base::err(host::invalid_type(value, "a string") + base::json_position(text, read));
  }
  return base::parse_json_reporting_position(value.get<std::string>());
}

void run_page_script(BrowserViews& views, host::Webview& view, const std::string& script, host::Responder responder) {
  auto delivery = Deliverer::make(views, std::move(responder));
  // The callback holds the deliverer: a view that lets go of it unanswered answers "channel closed".
  view.eval_in_world(script, std::string(kShellWorld), page_script_answered(delivery));
  delivery->arm_deadline(kPageScriptLimit, base::err(std::string(kPageDidNotAnswer)));
}

void run_find_script(BrowserViews& views, host::Webview& view, const std::string& script, host::Responder responder) {
  auto delivery = Deliverer::make(views, std::move(responder));
  view.eval_in_world(script, std::string(kShellWorld), find_script_answered(delivery));
  delivery->arm_deadline(kPageScriptLimit, host::reply(false));
}

}  // namespace rorer_edazuri::browser_webview
