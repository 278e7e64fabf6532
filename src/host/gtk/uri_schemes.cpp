#include "host/gtk/uri_schemes.h"

#include <fmt/format.h>
#include <libsoup/soup.h>

#include <memory>
#include <optional>
#include <variant>

#include "base/panic.h"
#include "base/text.h"
#include "host/app.h"
#include "host/gtk/gtk_backend.h"
#include "host/gtk/gtk_webview.h"
#include "host/gtk/page_scripts.h"
#include "host/page_call.h"

namespace rorer_edazuri::host::gtk {

namespace {

constexpr std::string_view kAllowOrigin = "Access-Control-Allow-Origin";

struct RequestRef {
  void operator()(WebKitURISchemeRequest* request) const { g_object_unref(request); }
};
using RequestHandle = std::shared_ptr<WebKitURISchemeRequest>;

base::HttpHeaders request_headers(WebKitURISchemeRequest* request) {
  base::HttpHeaders headers;
  SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request);
  if (!soup) return headers;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, soup);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) headers.emplace_back(name, value);
  return headers;
}

std::string header_value(const base::HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (base::equals_ignore_ascii_case(key, name)) return value;
  }
  return {};
}

void answer_text(WebKitURISchemeRequest* request, int status, std::string text, bool allow_origin) {
  base::HttpHeaders headers{{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}};
  if (allow_origin) headers.emplace_back(kAllowOrigin, kAppOrigin);
  finish_request(request, status, headers, std::move(text));
}

// An answer given in place of a call: a refusal with its text, or the answer to a preflight.
struct Refusal {
  int status;
  std::string text;
  bool allow_origin;
  bool preflight = false;
};

// Every callback below handles what a page sent. A bug that throws on some input is reported and
// answered as an error; it never unwinds into WebKit, which would end the process.

// ---- the app origin ----

base::Result<AssetResponse> app_origin_response(WebKitURISchemeRequest* request, GtkBackend& backend) {
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri || g_strcmp0(g_uri_get_host(uri), "localhost") != 0 || !backend.sink()) {
    if (uri) g_uri_unref(uri);
    return base::err("Not found");
  }
  AssetRequest asset;
  asset.path = g_uri_get_path(uri);
  if (asset.path.empty()) asset.path = "/";
  if (const char* query = g_uri_get_query(uri)) asset.path.append("?").append(query);
  g_uri_unref(uri);
  asset.headers = request_headers(request);
  return backend.sink()->on_asset_request(asset);
}

void serve_app_origin(WebKitURISchemeRequest* request, gpointer data) {
  auto& backend = *static_cast<GtkBackend*>(data);
  std::optional<base::Result<AssetResponse>> response;
  if (!base::run_guarded([&] { response.emplace(app_origin_response(request, backend)); }) || !response) {
    answer_text(request, 500, std::string(kCouldNotAnswer), false);
  } else if (!*response) {
    answer_text(request, 404, (*response).error(), false);
  } else {
    finish_request(request, (*response)->status, (*response)->headers, std::move((*response)->body));
  }
}

// ---- IPC ----

base::Result<std::string> read_body(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  std::string body;
  if (!stream) return body;  // an empty body arrives as no stream at all
  constexpr std::size_t kChunk = 256 * 1024;
  for (;;) {
    std::size_t at = body.size();
    body.resize(at + kChunk);
    gsize got = 0;
    GError* error = nullptr;
    gboolean ok = g_input_stream_read_all(stream, body.data() + at, kChunk, &got, nullptr, &error);
    body.resize(at + got);
    if (!ok) {
      std::string message = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      g_object_unref(stream);
      return base::err(fmt::format("The call's body could not be read: {}", message));
    }
    if (body.size() > kMaxIpcBodyBytes) {
      g_object_unref(stream);
      return base::err(fmt::format("The call's body is larger than {} bytes.", kMaxIpcBodyBytes));
    }
    if (got < kChunk) break;
  }
  g_object_unref(stream);
  return body;
}

void answer_call(const RequestHandle& request, const IpcAnswer& answer) {
  base::HttpHeaders headers{{std::string(kAllowOrigin), std::string(kAppOrigin)}, {"Cache-Control", "no-store"}};
  switch (answer.kind) {
    case IpcAnswer::Kind::json:
      headers.emplace_back("Content-Type", "application/json");
      finish_request(request.get(), 200, headers, answer.json_text());
      return;
    case IpcAnswer::Kind::bytes:
      headers.emplace_back("Content-Type", "application/octet-stream");
      finish_request(request.get(), 200, headers, answer.bytes);
      return;
    case IpcAnswer::Kind::error:
      headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      finish_request(request.get(), 500, headers, answer.error);
      return;
  }
}

// The call a request carries, or why it is refused. Who is calling is settled before anything
// else is looked at, the body included: any page in any of our views can reach this handler, and
// only the bridge in the top frame of the app origin may call.
std::variant<Refusal, IpcCall> ipc_call_of(WebKitURISchemeRequest* request, GtkBackend& backend) {
  auto headers = request_headers(request);
  auto view = backend.find_view(webkit_uri_scheme_request_get_web_view(request));
  std::string origin = header_value(headers, "Origin");
  if (auto refusal = refuse_caller(view != nullptr, origin, backend.sink() != nullptr)) {
    return Refusal{refusal->status, std::move(refusal->text), false};
  }
  std::string method = webkit_uri_scheme_request_get_http_method(request);
  if (method == "OPTIONS") return Refusal{204, "", true, true};
  if (method != "POST") return Refusal{405, "Calls to the application are POST requests.", true};
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (path.starts_with('/')) path.remove_prefix(1);
  gchar* decoded = g_uri_unescape_string(std::string(path).c_str(), nullptr);
  std::string command = decoded ? decoded : "";
  g_free(decoded);
  if (command.empty()) return Refusal{404, std::string(kCallNamesNoCommand), true};

  // The bridge lives in the main frame only and sends the view's frame token; a call without it
  // came from elsewhere (an iframe of the same origin, or a page script going around the bridge).
  // Its body is never read: the application's door refuses it with its usual answer.
  const bool from_bridge = header_value(headers, kFrameTokenHeader) == view->frame_token();
  IpcHeaders call_headers;
  for (auto& [name, value] : headers) call_headers.add(std::move(name), std::move(value));
  IpcCall call = page_call(command, CallerInfo{view->label(), view->window_label(), from_bridge, origin}, call_headers);
  if (!from_bridge) return call;

  auto body = read_body(request);
  if (!body) return Refusal{413, body.error(), true};
  if (call.headers.get("Content-Type").value_or("").starts_with("application/json")) {
    auto arguments = call_arguments(command, *body);
    if (!arguments) return Refusal{400, arguments.error(), true};
    call.payload = std::move(*arguments);
  } else {
    call.payload = RawBody{std::move(*body)};
  }
  return call;
}

void serve_ipc(WebKitURISchemeRequest* request, gpointer data) {
  auto& backend = *static_cast<GtkBackend*>(data);
  std::optional<std::variant<Refusal, IpcCall>> judged;
  if (!base::run_guarded([&] { judged.emplace(ipc_call_of(request, backend)); }) || !judged) {
    answer_text(request, 500, std::string(kCouldNotAnswer), true);
    return;
  }
  if (auto* refusal = std::get_if<Refusal>(&*judged)) {
    if (refusal->preflight) {
      finish_request(request, 204,
                     {{std::string(kAllowOrigin), std::string(kAppOrigin)},
                      {"Access-Control-Allow-Methods", "POST"},
                      {"Access-Control-Allow-Headers", "*"}},
                     {});
    } else {
      answer_text(request, refusal->status, std::move(refusal->text), refusal->allow_origin);
    }
    return;
  }
  IpcCall call = std::move(std::get<IpcCall>(*judged));
  g_object_ref(request);
  RequestHandle handle(request, RequestRef{});
  MainThread* main = &backend.main_thread();
  call.responder = Responder(call.name, [handle, main](IpcAnswer answer) {
    main->run_or_post([handle, answer = std::move(answer)] { answer_call(handle, answer); });
  });
  // From here the responder answers the page, also when the dispatch fails: a call dropped
  // unanswered is answered with an error.
  base::run_guarded([&] { backend.sink()->on_ipc_call(std::move(call)); });
}

}  // namespace

void finish_request(WebKitURISchemeRequest* request, int status, const base::HttpHeaders& headers, std::string body) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    // The page reads the content type from the header; the response's own setter does not reach it.
    if (base::equals_ignore_ascii_case(name, "Content-Type")) webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(soup, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, soup);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void register_uri_schemes(WebKitWebContext* context, GtkBackend& backend) {
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), serve_app_origin, &backend, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(kIpcScheme).c_str(), serve_ipc, &backend, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (std::string_view scheme : {kAppScheme, kIpcScheme}) {
    std::string name(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
}

}  // namespace rorer_edazuri::host::gtk
