// The shell's registration on the GTK back end, a real WebKitGTK tab and a real squid: the tab
// follows the proxy the desktop's settings name, and a change of those settings applies to the
// tab's next request, without a restart. The desktop's settings are GNOME's, read through
// GSettings from a key file and a schema folder of the test's own. In a private network
// namespace, where the test's site stands at a public-looking address and nothing leaves the
// machine.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "app/browser/browser_views.h"
#include "app/browser/view_creation.h"
#include "app/browser_net/proxy/proxy_settings_reader.h"
#include "app/context/context.h"
#include "app/context/permissions.h"
#include "app/shell/registration.h"
#include "gui/gui_harness.h"
#include "support/gnome_proxy_store.h"
#include "support/loopback_server.h"
#include "support/netns.h"
#include "support/peer_process.h"
#include "support/temp_home.h"

namespace rorer_edazuri::guitest {
namespace {

namespace bw = browser_webview;

constexpr std::uint16_t kSquidPort = 3129;
// Where the site stands for the tab and for squid: an address of the namespace's own, whose port
// socat passes on to the site's loopback server.
constexpr const char* kSiteAddress = "93.184.216.34";
constexpr const char* kPageTitle = "Through the desktop's proxy";

// The site's requests as they arrived, each with the head the site saw.
struct SeenHeads {
  std::mutex mutex;
  std::vector<std::string> heads;
  // No request came (socat's own check that it listens passes on an empty connection).
  bool none() {
    std::lock_guard lock(mutex);
    return std::all_of(heads.begin(), heads.end(), [](const std::string& head) { return head.empty(); });
  }
  bool any_via_squid() {
    std::lock_guard lock(mutex);
    for (const auto& head : heads) {
      if (head.find("squid") != std::string::npos && head.find("Via:") != std::string::npos) return true;
    }
    return false;
  }
};

TEST(DesktopProxyInTheShell, ATabGoesThroughTheSquidTheDesktopNames) {
  for (auto program : {"squid", "unshare", "socat", "ip"}) {
    if (!testkit::program_installed(program)) GTEST_SKIP() << program << " is not installed (scripts/setup.sh installs it)";
  }
  std::string why;
  if (!testkit::enter_private_network_namespace(why)) GTEST_SKIP() << why;
  testkit::TempHome home;
  std::filesystem::create_directories(home.home() / "run");
  std::filesystem::permissions(home.home() / "run", std::filesystem::perms::owner_all);
  testkit::GnomeProxyStore store(home.home() / "gnome");
  if (!store.unusable().empty()) GTEST_SKIP() << store.unusable();

  SeenHeads seen;
  testkit::LoopbackServer site(
      [&seen](const testkit::SeenRequest& request) {
        {
          std::lock_guard lock(seen.mutex);
          seen.heads.push_back(request.head);
        }
        return testkit::LoopbackServer::answer(
            200, "OK", std::string("<!doctype html><title>") + kPageTitle + "</title><p>page", "Content-Type: text/html\r\n");
      },
      testkit::kBrowserPagePorts);
  ASSERT_EQ(testkit::run_program({"ip", "addr", "add", std::string(kSiteAddress) + "/32", "dev", "lo"}), 0);
  testkit::TempDir squid_dir;
  std::filesystem::permissions(squid_dir.path(), std::filesystem::perms::all);
  const auto in_squid_dir = [&](const std::string& name) { return (squid_dir.path() / name).string(); };
  const std::string site_port = std::to_string(site.port());
  testkit::PeerProcess socat({"socat", "TCP-LISTEN:" + site_port + ",bind=" + kSiteAddress + ",fork,reuseaddr",
                              "TCP:127.0.0.1:" + site_port},
                             squid_dir.path() / "socat.log");
  ASSERT_TRUE(socat.wait_until_listening(kSiteAddress, site.port())) << "socat did not start:\n" << socat.output();
  testkit::write_file(squid_dir.path() / "hosts", "127.0.0.1 localhost\n");
  testkit::write_file(squid_dir.path() / "squid.conf",
                      "http_port 127.0.0.1:" + std::to_string(kSquidPort) +
                          "\nacl all src all\nhttp_access allow all\ncache deny all\nhosts_file " + in_squid_dir("hosts") +
                          "\npid_filename " + in_squid_dir("squid.pid") + "\ncache_log " + in_squid_dir("cache.log") +
                          "\naccess_log none\ncache_store_log none\ncoredump_dir " + squid_dir.path().string() +
                          "\nshutdown_lifetime 0 seconds\npinger_enable off\nvisible_hostname brix-test\n"
                          "dns_nameservers 127.0.0.1\n");
  testkit::PeerProcess squid({"squid", "-N", "-f", in_squid_dir("squid.conf")}, squid_dir.path() / "squid.log");
  ASSERT_TRUE(squid.wait_until_listening("127.0.0.1", kSquidPort)) << "squid did not start:\n" << squid.output();

  // The desktop names a proxy where nothing listens.
  const auto name_proxy_at = [&](std::uint16_t port) {
    store.write("[system/proxy]\nmode='manual'\nignore-hosts=['localhost']\n[system/proxy/http]\nhost='127.0.0.1'\nport=" +
                std::to_string(port) + "\n");
  };
  name_proxy_at(kSquidPort + 1);

  const auto registration = [](host::Builder& builder) {
    builder.permissions(context::main_webview_permissions()).global_scripts(context::build_context().global_api_scripts);
    shell::register_app(builder, {});
  };
  run_app(standard_bundle(), registration, [&](GuiContext& gui) {
    ASSERT_TRUE(wait_loaded(*gui.main_view()));
    // The desktop's settings as the test keeps them, in place of the user's own.
    gui.app.state<browser_proxy::DesktopProxySettingsState>().replace(platform::gnome_proxy_settings(store.options()));

    const std::string page = "http://" + std::string(kSiteAddress) + ":" + site_port + "/";
    auto created = bw::create_browser_view(gui.app, base::Url::parse(page).value(), *gui.app.get_webview("main"), "p",
                                           bw::ViewBounds{0, 0, 400, 300, 760});
    ASSERT_TRUE(created) << created.error();
    auto tab = gui.backend.webview("vozev-browser-p");
    ASSERT_TRUE(tab);
    const auto title = [&] {
      auto value = eval(*tab, "document.location.href === '" + page + "' ? document.title : 'not there yet'");
      return value && value->is_string() ? value->get<std::string>() : std::string();
    };
    // The proxy cannot be reached: the shell answers 502, never going direct, and the tab shows
    // no page.
    ASSERT_TRUE(spin_until([&] { return wait_loaded(*tab, 1) && title().empty(); })) << title();
    EXPECT_TRUE(seen.none()) << "a request reached the site without a proxy";

    // The desktop's settings now name squid: the tab's next request goes through it.
    name_proxy_at(kSquidPort);
    ASSERT_TRUE(eval(*tab, "location.reload(), true"));
    EXPECT_TRUE(spin_until([&] { return title() == kPageTitle; })) << title();
    EXPECT_TRUE(seen.any_via_squid()) << "the site saw no request that came through squid";
    gui.app.state<BrowserViews>().stop_watcher();
  });
}

}  // namespace
}  // namespace rorer_edazuri::guitest
