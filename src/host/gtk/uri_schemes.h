#pragma once
// The two custom schemes the main webview's web context answers (no other context has them):
//   - "brix" (the app origin, brix://localhost): pages and files from the application's asset
//     handler, with the handler's headers (content type, content security policy, CORS);
//   - "ipc" (ipc://localhost/<command>): page calls. A POST whose body is the JSON arguments or the
//     raw bytes, with the request headers; answered with the JSON value, the bytes, or the error
//     text under an error status (WebKit shows a failed custom-scheme request to the page only as
//     "Load failed", so errors travel as ordinary answers).
// Both are registered secure and CORS-enabled, per context.

#include <cstddef>
#include <string>

#include <webkit2/webkit2.h>

#include "base/http_client.h"

namespace rorer_edazuri::host::gtk {

class GtkBackend;

inline constexpr std::string_view kAppScheme = "brix";
// The largest IPC body read: the front end sends files in 8 MiB chunks, JSON arguments are small.
inline constexpr std::size_t kMaxIpcBodyBytes = 16u << 20;

void register_uri_schemes(WebKitWebContext* context, GtkBackend& backend);

// Finishes a custom-scheme request with a complete answer.
void finish_request(WebKitURISchemeRequest* request, int status, const base::HttpHeaders& headers, std::string body);

}  // namespace rorer_edazuri::host::gtk
