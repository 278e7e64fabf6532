#pragma once
// What creating a browser view needs of the browser's network side, which lives in a library
// above this one: a proxy listener of its own for every tab, so that no page can hold up what
// another tab asks of the proxy (each view with its own proxy has a network session of its own
// too). The network side implements it and the composition root registers it as a managed state.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"
#include "host/app_handle.h"

namespace rorer_edazuri::browser_webview {

// A tab's own proxy listener. Dropping it stops the listener and cuts its open connections.
class ViewProxyListener {
 public:
  virtual ~ViewProxyListener() = default;
  // The bound address: "127.0.0.1:50123".
  virtual const std::string& address() const = 0;
};

class BrowserNetwork {
 public:
  virtual ~BrowserNetwork() = default;
  // A tab's listener, whose connections reach the public web and, for a granted local page,
  // `granted` and no other local origin. Fails with the system's words when it cannot listen.
  virtual base::Result<std::unique_ptr<ViewProxyListener>> start_view_proxy(
      host::AppHandle& app, const std::optional<base::UrlOrigin>& granted) = 0;
};

// The proxy setting a view is created with: "http://" and the listener's address.
inline std::string proxy_url_for(std::string_view address) { return "http://" + std::string(address); }

}  // namespace rorer_edazuri::browser_webview
