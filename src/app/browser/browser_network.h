#pragma once
// What creating a browser view needs of the browser's network side, which lives in a library
// above this one: the address of the proxy shared by the tabs of public pages (they share one
// network session, so one log-in and one storage), and a listener of its own for a tab that was
// granted a local origin. The network side implements it and the composition root registers it
// as a managed state.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"
#include "host/app_handle.h"

namespace rorer_edazuri::browser_webview {

// A granted local page's own proxy listener. Dropping it stops the listener and cuts its open
// connections.
class ViewProxyListener {
 public:
  virtual ~ViewProxyListener() = default;
  // The bound address: "127.0.0.1:50123".
  virtual const std::string& address() const = 0;
};

class BrowserNetwork {
 public:
  virtual ~BrowserNetwork() = default;
  // The shared listener's address; the first call binds it. A failed first attempt is kept: every
  // later call answers its text again without a new attempt.
  virtual base::Result<std::string> shared_proxy_address(host::AppHandle& app) = 0;
  // A listener whose connections may reach `granted`, and only that local origin, besides the
  // public web. Fails with the system's words when it cannot listen.
  virtual base::Result<std::unique_ptr<ViewProxyListener>> start_view_proxy(host::AppHandle& app,
                                                                            const base::UrlOrigin& granted) = 0;
};

// The proxy setting a view is created with: "http://" and the listener's address.
inline std::string proxy_url_for(std::string_view address) { return "http://" + std::string(address); }

}  // namespace rorer_edazuri::browser_webview
