#pragma once
// The browser's local proxy as a managed state: one I/O loop on a few threads of its own, the
// shared listener (bound on first use, and kept for the run, or its failure kept), and the tabs'
// own listeners. Every connection is checked to come from this user before a byte is read.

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

  base::Result<std::string> shared_proxy_address(host::AppHandle& app) override;
  base::Result<std::unique_ptr<browser_webview::ViewProxyListener>> start_view_proxy(
      host::AppHandle& app, const base::UrlOrigin& granted) override;

  // The same with the blocking pool the options name (tests and benchmarks).
  base::Result<std::string> shared_proxy_address();
  base::Result<std::unique_ptr<browser_webview::ViewProxyListener>> start_view_proxy(const base::UrlOrigin& granted);

 private:
  std::shared_ptr<browser_proxy::ProxyRuntime> runtime(host::AppHandle* app);
  base::Result<std::string> shared_address_for(host::AppHandle* app);
  base::Result<std::unique_ptr<browser_webview::ViewProxyListener>> view_listener_for(host::AppHandle* app,
                                                                                      const base::UrlOrigin& granted);

  std::mutex mutex_;
  browser_proxy::ProxyOptions options_;
  std::shared_ptr<browser_proxy::ProxyRuntime> runtime_;
  std::optional<base::Result<std::string>> shared_address_;
};

}  // namespace rorer_edazuri
