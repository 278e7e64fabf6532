// The backend's fixed ports 8888-8908 with something really listening on each, in a network
// namespace of the test's own: a tab may not go there, may not be granted them, and the shared
// proxy the tabs use never connects to them either.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/browser/browser_views.h"
#include "app/browser/navigation_target.h"
#include "app/browser/view_creation.h"
#include "app/browser_net/proxy/browser_proxy.h"
#include "app/commands/command_table.h"
#include "app/context/permissions.h"
#include "browser_net/proxy/proxy_fixture.h"
#include "host/headless/test_driver.h"
#include "support/loopback_server.h"
#include "support/netns.h"
#include "support/temp_home.h"

namespace rorer_edazuri {
namespace {

namespace bw = browser_webview;

TEST(BrowserFixedPorts, ListenersOnTheBackendsPortsAreNeverReached) {
  std::string why;
  if (!testkit::enter_private_network_namespace(why)) GTEST_SKIP() << why;

  std::vector<std::unique_ptr<testkit::LoopbackServer>> listeners;
  for (std::uint16_t port = 8888; port <= 8908; ++port) {
    listeners.push_back(std::make_unique<testkit::LoopbackServer>(
        [](const testkit::SeenRequest&) { return testkit::LoopbackServer::answer(200, "OK", "backend"); },
        testkit::LoopbackServer::PortRange{port, port}));
    ASSERT_EQ(listeners.back()->port(), port);
  }

  testkit::TempHome home;
  home.env().set("TMPDIR", home.home().string());
  host::Builder builder;
  builder.main_window(host::WindowConfig{.label = "main", .visible = true},
                      host::WebviewConfig{.label = "main", .url = "/index.html", .bounds = {0, 0, 1000, 760}});
  auto proxy = std::make_shared<BrowserProxy>();
  builder.manage(std::make_shared<BrowserViews>()).manage(proxy).manage(std::shared_ptr<bw::BrowserNetwork>(proxy));
  commands::register_commands(builder);
  builder.permissions(context::main_webview_permissions());
  auto driver = host::headless::HeadlessDriver::start(std::move(builder));
  ASSERT_TRUE(driver) << driver.error();
  auto& app = (*driver)->app();
  auto& views = app.state<BrowserViews>();

  auto tab = bw::create_browser_view(app, base::Url::parse("https://example.com/").value(), *app.get_webview("main"),
                                     "t", bw::ViewBounds{0, 0, 400, 300, 1000});
  ASSERT_TRUE(tab) << tab.error();
  auto view = (*driver)->backend().webview(std::string(bw::kLabelPrefix) + "t");
  ASSERT_TRUE(view);
  auto shared = proxy->shared_proxy_address(app);
  ASSERT_TRUE(shared) << shared.error();
  const auto proxy_port = static_cast<std::uint16_t>(std::stoi(shared->substr(shared->rfind(':') + 1)));

  // No backend runs here, so none of these is known to be in use by one: refused all the same.
  for (const auto& listener : listeners) {
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      const auto url = "http://" + host + ":" + std::to_string(listener->port()) + "/";
      EXPECT_EQ(bw::check_navigation_target(views, "t", url, {}).error(), "this address is Vozev's own") << url;
      const auto grant = (*driver)->invoke("browser_view_grant", base::Json{{"tabId", "t"}, {"url", url}});
      EXPECT_EQ(grant.kind == host::IpcAnswer::Kind::error ? grant.error : "", "this address is Vozev's own") << url;
      bool allowed = true;
      (*driver)->on_main([&] { allowed = view->page_navigates(url); });
      EXPECT_FALSE(allowed) << url;
    }
    // The shared proxy the public tabs use will not dial it.
    testkit::TcpClient client(proxy_port);
    ASSERT_TRUE(client.connected());
    const auto target = "127.0.0.1:" + std::to_string(listener->port());
    ASSERT_TRUE(client.send("GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n"));
    const auto answer = client.read_to_end();
    EXPECT_EQ(answer.find("backend"), std::string::npos) << answer.substr(0, 200);
    EXPECT_NE(answer.rfind("HTTP/1.1 4", 0), std::string::npos) << answer.substr(0, 200);
  }
  (*driver)->on_main([] {});
  for (const auto& listener : listeners) EXPECT_EQ(listener->connections_accepted(), 0) << listener->port();
  views.stop_watcher();
}

}  // namespace
}  // namespace rorer_edazuri
