// Headless Chromium through the proxy, as a browser view uses it: the address comes from the
// interface the shell registers for view creation, and the browser is told
// "--proxy-server=http://<address>" with the bypass rule that sends loopback through it too. It
// loads an http page, an https page (a certificate made here) and a page whose WebSocket echo
// answers. The test runs in a network namespace of its own, where the origin's public-looking
// address is a local one.

#include <gtest/gtest.h>

#include "app/browser/browser_network.h"
#include "shell/shell_test_support.h"
#include "support/netns.h"
#include "support/peer_process.h"
#include "support/process_helpers.h"
#include "support/temp_home.h"

namespace rorer_edazuri::testkit {
namespace {

constexpr const char* kOrigin = "93.184.216.34";

TEST(HeadlessChromium, LoadsHttpHttpsAndAWebSocketThroughTheProxy) {
  std::string why;
  if (!can_use_private_hosts()) GTEST_SKIP() << "needs root for a private network namespace";
  for (auto program : {"chromium", "openssl", "python3", "ip"}) {
    if (!program_installed(program)) GTEST_SKIP() << program << " is not installed (scripts/setup.sh installs it)";
  }
  if (!enter_private_network_namespace(why)) GTEST_SKIP() << why;
  TempHome home;
  TempDir dir;
  auto file = [&](const std::string& name) { return (dir.path() / name).string(); };
  ASSERT_EQ(run_program({"ip", "addr", "add", std::string(kOrigin) + "/32", "dev", "lo"}, file("ip.log")), 0);
  ASSERT_EQ(run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=origin.test",
                 "-addext", std::string("subjectAltName=IP:") + kOrigin, "-keyout", file("key.pem"), "-out",
                 file("cert.pem")},
                file("openssl.log")),
            0);
  PeerProcess origin({"python3", BRIX_ORIGIN_SERVER, kOrigin, "8080", "8443", file("cert.pem"), file("key.pem")},
                     dir.path() / "origin.log");
  ASSERT_TRUE(origin.wait_until_listening(kOrigin, 8080)) << origin.output();
  ASSERT_TRUE(origin.wait_until_listening(kOrigin, 8443)) << origin.output();

  auto driver = start_shell();
  auto& app = driver->app();
  auto address = app.state<browser_webview::BrowserNetwork>().shared_proxy_address(app);
  ASSERT_TRUE(address) << address.error();

  struct Page {
    std::string url;
    std::string expected;
  } pages[] = {
      {"http://" + std::string(kOrigin) + ":8080/page", "http-ok"},
      {"https://" + std::string(kOrigin) + ":8443/page", "https-ok"},
      {"http://" + std::string(kOrigin) + ":8080/ws.html", "ws:ping"},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.url);
    std::filesystem::path dom = dir.path() / "dom.html";
    int code = run_program({"chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--user-data-dir=" + file("profile"), "--proxy-server=" + browser_webview::proxy_url_for(*address),
                    "--proxy-bypass-list=<-loopback>", "--ignore-certificate-errors", "--virtual-time-budget=5000",
                    "--dump-dom", page.url},
                   dom);
    std::string text = read_file(dom);
    EXPECT_EQ(code, 0) << text;
    EXPECT_NE(text.find("<p id=\"r\">" + page.expected + "</p>"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace rorer_edazuri::testkit
