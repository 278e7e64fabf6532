#pragma once
// How a back end asks the application for a page of its own origin: the requested path (with any
// query) and headers in, a complete HTTP answer out. The application registers one handler when it
// is built; both back ends serve every app-origin request through it.

#include <functional>
#include <string>

#include "base/http_client.h"

namespace rorer_edazuri::host {

struct AssetRequest {
  std::string path;  // the URL's path and query as requested, e.g. "/index.html?v=2"
  base::HttpHeaders headers;
};

struct AssetResponse {
  int status = 200;
  base::HttpHeaders headers;  // includes Content-Type and, for pages, the content security policy
  std::string body;
};

using AssetHandler = std::function<AssetResponse(const AssetRequest&)>;

}  // namespace rorer_edazuri::host
