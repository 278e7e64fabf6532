#pragma once
// The browser's local proxy as a managed state: I/O lanes on a few threads of their own (started
// with the first listener) and a listener for every tab, so that what one tab's page asks of the
// proxy waits on that tab's share alone. Every connection is checked to come from this user
// before a byte is read.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/browser/browser_network.h"
#include "app/browser_net/proxy/proxy_options.h"

namespace rorer_edazuri {

namespace browser_proxy {
class ProxyRuntime;
}

class BrowserProxy final : public browser_webview::BrowserNetwork {
 public:
  explicit BrowserProxy(browser_proxy::ProxyOptions options = {});
  ~BrowserProxy() override;
  BrowserProxy(const BrowserProxy&) = delete;
  BrowserProxy& operator=(const BrowserProxy&) = delete;

  base::Result<std::unique_ptr<browser_webview::ViewProxyListener>> start_view_proxy(
      host::AppHandle& app, const std::optional<base::UrlOrigin>& granted) override;

  // The same with the blocking pool the options name (tests and benchmarks).
  base::Result<std::unique_ptr<browser_webview::ViewProxyListener>> start_view_proxy(
      const std::optional<base::UrlOrigin>& granted = std::nullopt);

 private:
  std::shared_ptr<browser_proxy::ProxyRuntime> runtime(host::AppHandle* app);
  base::Result<std::unique_ptr<browser_webview::ViewProxyListener>> view_listener_for(
      host::AppHandle* app, const std::optional<base::UrlOrigin>& granted);

  std::mutex mutex_;
  browser_proxy::ProxyOptions options_;
  std::shared_ptr<browser_proxy::ProxyRuntime> runtime_;
};

}  // namespace rorer_edazuri
