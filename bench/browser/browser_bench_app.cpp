/*
 * Serves one fixed HTML page to browser tabs through the real proxy. The page server is created
 * first because its port goes into the proxy's dialer; the proxy then becomes application state,
 * and the caller's body runs against that application. A tab's request so passes the resolver, the
 * dialer and the page server in turn.
 */
#include "browser/browser_bench_app.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "app/browser/browser_views.h"
#include "app/browser_net/proxy/browser_proxy.h"
#include "gui/gui_bench_support.h"
#include "host/app.h"
#include "support/loopback_server.h"

namespace rorer_edazuri::bench {

void run_browser_bench_app(const std::string& page, host::LogicalSize window_size,
                           const std::function<void(host::AppHandle&, host::gtk::GtkBackend&)>& body) {
  testkit::LoopbackServer server([page](const testkit::SeenRequest&) {
    return testkit::LoopbackServer::answer(200, "OK", page, "Content-Type: text/html\r\n");
  });
  browser_proxy::ProxyOptions options;
  const auto public_address = base::IpAddress::parse("93.184.216.34").value();
  options.resolve = [public_address](const std::string&, std::uint16_t) {
    return base::Result<std::vector<base::IpAddress>>(std::vector<base::IpAddress>{public_address});
  };
  const auto port = server.port();
  options.dial = [public_address, port](const browser_proxy::SocketAddress& target)
      -> std::optional<browser_proxy::SocketAddress> {
    // A granted local page's own server is dialled as it is.
    if (target.ip == base::IpAddress::v4(127, 0, 0, 1)) return target;
    if (!(target.ip == public_address)) return std::nullopt;
    return browser_proxy::SocketAddress{base::IpAddress::parse("127.0.0.1").value(), port};
  };
  // One proxy object is registered below under two types, so both registrations share the same
  // instance.
  auto proxy = std::make_shared<BrowserProxy>(options);

  auto ran = run_bench_app(
      [&](host::Builder& builder) {
        host::WindowConfig window;
        window.size = window_size;
        host::WebviewConfig view;
        view.label = "main";
        view.url = "/index.html";
        builder.main_window(window, view)
            .asset_handler([](const host::AssetRequest&) {
              return host::AssetResponse{200, {{"Content-Type", "text/html"}}, "<!doctype html><body></body>"};
            })
            .manage(std::make_shared<BrowserViews>())
            .manage(proxy)
            .manage(std::shared_ptr<browser_webview::BrowserNetwork>(proxy));
      },
      [&](host::AppHandle& app, host::gtk::GtkBackend& backend) {
        body(app, backend);
        app.state<BrowserViews>().stop_watcher();
      });
  // A failed run is only printed, as nothing is returned; callers notice it by a result their body
  // never set, such as the empty figures of open_ten_tabs.
  if (!ran) std::fprintf(stderr, "The browser benchmark's application did not run: %s\n", ran.error().c_str());
}

}  // namespace rorer_edazuri::bench
