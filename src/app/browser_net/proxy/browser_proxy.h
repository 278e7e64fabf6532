#pragma once
// The browser's local proxy as a managed state: I/O lanes on a few threads of their own (started
// with the first listener), the listener every public tab shares (bound on first use and kept for
// the run, or its failure kept), and the granted local pages' own listeners. Every connection is
// checked to come from this user before a byte is read.
//
// Its lanes call into the application (its blocking pool), so the application's end stops them,
// with every listener, before its pools go; a listener asked for after that is refused.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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

  // The same with the blocking pool the options name (tests and benchmarks). A listener without
  // a granted origin serves the public web alone, as the shared one, with shares of its own.
  base::Result<std::string> shared_proxy_address();
  base::Result<std::unique_ptr<browser_webview::ViewProxyListener>> start_view_proxy(
      const std::optional<base::UrlOrigin>& granted = std::nullopt);

  // Stops the lanes and every listener and waits for the lanes' threads; from here on no listener
  // starts and no script engine of the automatic configuration, and the options are let go. The
  // application's end calls it.
  void stop();

 private:
  // Under mutex_: the running runtime, started on first use.
  std::shared_ptr<browser_proxy::ProxyRuntime> runtime(host::AppHandle* app);
  // Lets go of `lock`, then asks `app` to stop the proxy at its end if a runtime was just started
  // for it.
  void stop_at_the_end(std::unique_lock<std::mutex>& lock, host::AppHandle* app);
  base::Result<std::string> shared_address_for(host::AppHandle* app);
  base::Result<std::unique_ptr<browser_webview::ViewProxyListener>> view_listener_for(
      host::AppHandle* app, const std::optional<base::UrlOrigin>& granted);

  std::mutex mutex_;
  browser_proxy::ProxyOptions options_;
  std::shared_ptr<browser_proxy::ProxyRuntime> runtime_;
  std::optional<base::Result<std::string>> shared_address_;
  bool stopped_ = false;
  bool end_hook_pending_ = false;
};

}  // namespace rorer_edazuri
