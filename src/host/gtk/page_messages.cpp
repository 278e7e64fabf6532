#include "host/gtk/page_messages.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/panic.h"
#include "host/app.h"
#include "host/gtk/gtk_backend.h"
#include "host/gtk/gtk_webview.h"
#include "host/gtk/page_scripts.h"
#include "host/page_call.h"

namespace rorer_edazuri::host::gtk {

namespace {

// One message's reply, answered once on the main thread. The value handed back must belong to a
// script context, so the message's own is kept with it. The last holder may be a worker that
// answered the call; WebKit's objects are still let go on the main thread.
class PendingReply {
 public:
  PendingReply(MainThread& main, WebKitScriptMessageReply* reply, JSCContext* context)
      : main_(main), reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    main_.run_or_post([reply = reply_, context = context_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Main thread.
  void send(const std::string& text) {
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(context_, bytes);
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    g_bytes_unref(bytes);
  }

 private:
  MainThread& main_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

std::string text_of(JSCValue* value) {
  if (!jsc_value_is_string(value)) return {};
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data ? data : "", data ? size : 0);
  g_bytes_unref(bytes);
  return text;
}

// The call a message carries, or why it is refused. The receiving view counts only while it is
// still open and ours.
std::variant<CallRefusal, IpcCall> message_call_of(const std::string& text, GtkHostWebview& receiver) {
  GtkBackend& backend = receiver.backend();
  std::optional<MessageReceiver> known;
  if (auto view = backend.find_view(receiver.view())) {
    known = MessageReceiver{view->label(), view->window_label(), view->frame_token()};
  }
  return page_message_call(text, known ? &*known : nullptr, backend.sink() != nullptr);
}

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto& receiver = *static_cast<GtkHostWebview*>(data);
  MainThread* main = &receiver.backend().main_thread();
  auto pending = std::make_shared<PendingReply>(*main, reply, jsc_value_get_context(value));
  // A bug that throws on some message is answered as an error; it never unwinds into WebKit.
  std::optional<std::variant<CallRefusal, IpcCall>> judged;
  if (!base::run_guarded([&] { judged.emplace(message_call_of(text_of(value), receiver)); }) || !judged) {
    pending->send(page_message_refusal(kCouldNotAnswer));
    return TRUE;
  }
  if (auto* refusal = std::get_if<CallRefusal>(&*judged)) {
    pending->send(page_message_refusal(refusal->text));
    return TRUE;
  }
  IpcCall call = std::move(std::get<IpcCall>(*judged));
  call.responder = Responder(call.name, [pending, main](IpcAnswer answer) {
    main->run_or_post([pending, answer = std::move(answer)] { pending->send(page_message_reply(answer)); });
  });
  // From here the responder answers the page, also when the dispatch fails.
  BackendSink* sink = receiver.backend().sink();
  base::run_guarded([&] { sink->on_ipc_call(std::move(call)); });
  return TRUE;
}

}  // namespace

void open_page_messages(WebKitUserContentManager* scripts, GtkHostWebview& view) {
  const std::string world(kIpcWorld);
  const std::string handler(kIpcMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(scripts, handler.c_str(), world.c_str());
  const std::string relay = message_relay_script(handler, kAppOrigin);
  WebKitUserScript* script =
      webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(scripts, script);
  webkit_user_script_unref(script);
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(scripts, signal.c_str(), G_CALLBACK(on_page_message), &view);
}

void close_page_messages(WebKitUserContentManager* scripts, GtkHostWebview& view) {
  if (scripts) g_signal_handlers_disconnect_by_data(scripts, &view);
}

}  // namespace rorer_edazuri::host::gtk
