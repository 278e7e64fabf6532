#include "app/browser_net/proxy/browser_proxy.h"

#include "app/browser_net/proxy/proxy_runtime.h"

namespace rorer_edazuri {

namespace {
constexpr std::string_view kNotStarted = "The browser proxy could not start its threads.";
}

BrowserProxy::BrowserProxy(browser_proxy::ProxyOptions options) : options_(std::move(options)) {}

BrowserProxy::~BrowserProxy() = default;

std::shared_ptr<browser_proxy::ProxyRuntime> BrowserProxy::runtime(host::AppHandle* app) {
  // Under mutex_. The lanes start with the first listener, so an application that never opens
  // a tab never starts their threads; one that could not start them tries again with the next tab.
  if (runtime_) return runtime_;
  auto options = options_;
  if (!options.blocking && app) options.blocking = [app](std::function<void()> task) { app->spawn_blocking(std::move(task)); };
  if (!options.blocking) return nullptr;
  auto started = browser_proxy::ProxyRuntime::start(browser_proxy::complete_options(std::move(options)));
  if (started) runtime_ = std::move(started).value();
  return runtime_;
}

base::Result<std::unique_ptr<browser_webview::ViewProxyListener>> BrowserProxy::start_view_proxy(
    host::AppHandle& app, const std::optional<base::UrlOrigin>& granted) {
  return view_listener_for(&app, granted);
}

base::Result<std::unique_ptr<browser_webview::ViewProxyListener>> BrowserProxy::start_view_proxy(
    const std::optional<base::UrlOrigin>& granted) {
  return view_listener_for(nullptr, granted);
}

base::Result<std::unique_ptr<browser_webview::ViewProxyListener>> BrowserProxy::view_listener_for(
    host::AppHandle* app, const std::optional<base::UrlOrigin>& granted) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto running = runtime(app);
  if (!running) return base::err(std::string(kNotStarted));
  return running->start_view_listener(granted);
}

}  // namespace rorer_edazuri
