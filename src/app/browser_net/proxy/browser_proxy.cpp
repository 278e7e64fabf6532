#include "app/browser_net/proxy/browser_proxy.h"

#include "app/browser_net/proxy/proxy_runtime.h"
#include "host/app_lifetime.h"

namespace rorer_edazuri {

namespace {
constexpr std::string_view kNotStarted = "The browser proxy could not start its threads.";
constexpr std::string_view kStopped = "The browser proxy has stopped because the application is ending: no page can open until it starts again.";
}  // namespace

BrowserProxy::BrowserProxy(browser_proxy::ProxyOptions options) : options_(std::move(options)) {}

BrowserProxy::~BrowserProxy() { stop(); }

std::shared_ptr<browser_proxy::ProxyRuntime> BrowserProxy::runtime(host::AppHandle* app) {
  // Under mutex_. The lanes start with the first listener, so an application that never opens
  // a tab never starts their threads; one that could not start them tries again with the next tab.
  if (runtime_ || stopped_) return runtime_;
  auto options = options_;
  if (!options.blocking && app) {
    // Work for the pool that comes once the application is ending is refused, never run: the
    // pool may be gone.
    options.blocking = [weak = host::weak_handle(*app)](std::function<void()> task) {
      if (auto running = weak.lock()) running->spawn_blocking(std::move(task));
    };
  }
  if (!options.blocking) return nullptr;
  auto started = browser_proxy::ProxyRuntime::start(browser_proxy::complete_options(std::move(options)));
  if (!started) return nullptr;
  runtime_ = std::move(started).value();
  // Asked for once the lock is let go: an application that has ended already stops it at once.
  end_hook_pending_ = app != nullptr;
  return runtime_;
}

void BrowserProxy::stop_at_the_end(std::unique_lock<std::mutex>& lock, host::AppHandle* app) {
  const bool wanted = std::exchange(end_hook_pending_, false);
  lock.unlock();
  if (wanted && app) host::at_app_end(*app, [this] { stop(); });
}

void BrowserProxy::stop() {
  std::shared_ptr<browser_proxy::ProxyRuntime> ended;
  browser_proxy::ProxyOptions seams;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    ended = std::move(runtime_);
    // Never used again: what the seams hold goes with the rest of the proxy.
    seams = std::exchange(options_, {});
  }
  // Joined outside the lock: a lane may be asking for a listener's state meanwhile.
  ended.reset();
}

base::Result<std::string> BrowserProxy::shared_proxy_address(host::AppHandle& app) { return shared_address_for(&app); }

base::Result<std::string> BrowserProxy::shared_proxy_address() { return shared_address_for(nullptr); }

base::Result<std::unique_ptr<browser_webview::ViewProxyListener>> BrowserProxy::start_view_proxy(
    host::AppHandle& app, const base::UrlOrigin& granted) {
  return view_listener_for(&app, granted);
}

base::Result<std::unique_ptr<browser_webview::ViewProxyListener>> BrowserProxy::start_view_proxy(
    const std::optional<base::UrlOrigin>& granted) {
  return view_listener_for(nullptr, granted);
}

base::Result<std::string> BrowserProxy::shared_address_for(host::AppHandle* app) {
  // Concurrent first callers wait here for the one attempt and all see its result.
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_) return base::err(std::string(kStopped));
  if (!shared_address_) {
    auto running = runtime(app);
    shared_address_ = running ? running->start_shared_listener() : base::Result<std::string>(base::err(std::string(kNotStarted)));
  }
  auto address = *shared_address_;
  stop_at_the_end(lock, app);
  return address;
}

base::Result<std::unique_ptr<browser_webview::ViewProxyListener>> BrowserProxy::view_listener_for(
    host::AppHandle* app, const std::optional<base::UrlOrigin>& granted) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_) return base::err(std::string(kStopped));
  auto running = runtime(app);
  if (!running) return base::err(std::string(kNotStarted));
  auto listener = running->start_view_listener(granted);
  stop_at_the_end(lock, app);
  return listener;
}

}  // namespace rorer_edazuri
