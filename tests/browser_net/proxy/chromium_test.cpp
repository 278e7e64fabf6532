// Headless Chromium through the proxy, as a browser view uses it: the address comes from the
// interface the shell registers for view creation, and the browser is told
// "--proxy-server=http://<address>" with the bypass rule that sends loopback through it too. It
// loads an http page, an https page (a certificate made here) and a page whose WebSocket echo
// answers. The test runs in a network namespace of its own, where the origin's public-looking
// address is a local one.

#include <gtest/gtest.h>

#include "app/browser/browser_network.h"
#include "base/crypto.h"
#include "shell/shell_test_support.h"
#include "support/capture_log.h"
#include "support/netns.h"
#include "support/peer_process.h"
#include "support/process_helpers.h"
#include "support/temp_home.h"

namespace rorer_edazuri::testkit {
namespace {

constexpr const char* kOrigin = "93.184.216.34";

// The namespace with the origin's address on its loopback interface and the origin there (http on
// 8080, https on 8443 with a certificate made here), a temporary HOME for the shell, and Chromium
// told to use the shell's proxy.
class HeadlessChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!can_use_private_hosts()) GTEST_SKIP() << "needs root for a private network namespace";
    for (auto program : {"chromium", "openssl", "python3", "ip", "tinyproxy"}) {
      if (!program_installed(program)) GTEST_SKIP() << program << " is not installed (scripts/setup.sh installs it)";
    }
    if (!enter_private_network_namespace(why)) GTEST_SKIP() << why;
    home_ = std::make_unique<TempHome>();
    ASSERT_EQ(run_program({"ip", "addr", "add", std::string(kOrigin) + "/32", "dev", "lo"}, file("ip.log")), 0);
    ASSERT_EQ(run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=origin.test",
                           "-addext", std::string("subjectAltName=IP:") + kOrigin, "-keyout", file("key.pem"), "-out",
                           file("cert.pem")},
                          file("openssl.log")),
              0);
    origin_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"python3", BRIX_ORIGIN_SERVER, kOrigin, "8080", "8443", file("cert.pem"), file("key.pem")},
        dir_.path() / "origin.log");
    ASSERT_TRUE(origin_->wait_until_listening(kOrigin, 8080)) << origin_->output();
    ASSERT_TRUE(origin_->wait_until_listening(kOrigin, 8443)) << origin_->output();
  }

  std::string file(const std::string& name) const { return (dir_.path() / name).string(); }

  // Starts the shell and answers the address of the listener it gives public tabs.
  std::string shell_proxy() {
    driver_ = start_shell();
    auto& app = driver_->app();
    auto address = app.state<browser_webview::BrowserNetwork>().shared_proxy_address(app);
    if (!address) ADD_FAILURE() << address.error();
    return address ? *address : std::string();
  }

  // The page's document after Chromium loaded it through `proxy`.
  std::string load(const std::string& proxy, const std::string& url) {
    std::filesystem::path dom = dir_.path() / "dom.html";
    int code = run_program({"chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                            "--user-data-dir=" + file("profile"), "--proxy-server=" + browser_webview::proxy_url_for(proxy),
                            "--proxy-bypass-list=<-loopback>", "--ignore-certificate-errors", "--virtual-time-budget=5000",
                            "--dump-dom", url},
                           dom);
    std::string text = read_file(dom);
    EXPECT_EQ(code, 0) << text;
    return text;
  }

  TempDir dir_;
  std::unique_ptr<TempHome> home_;
  std::unique_ptr<PeerProcess> origin_;
  std::unique_ptr<host::headless::HeadlessDriver> driver_;
};

TEST_F(HeadlessChromium, LoadsHttpHttpsAndAWebSocketThroughTheProxy) {
  std::string proxy = shell_proxy();
  ASSERT_FALSE(proxy.empty());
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
    std::string text = load(proxy, page.url);
    EXPECT_NE(text.find("<p id=\"r\">" + page.expected + "</p>"), std::string::npos) << text;
  }
}

// The user's HTTP_PROXY, with a user name and password, leads the shell's proxy to tinyproxy with
// BasicAuth: the page loads through both, and no log record holds the credentials.
TEST_F(HeadlessChromium, FollowsTheUsersProxyVariableWithCredentials) {
  write_file(dir_.path() / "tinyproxy.conf",
             "Port 3128\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nBasicAuth brix-user s3cret-pass\nUser nobody\nGroup nogroup\n");
  PeerProcess tinyproxy({"tinyproxy", "-d", "-c", file("tinyproxy.conf")}, dir_.path() / "tinyproxy.log");
  ASSERT_TRUE(tinyproxy.wait_until_listening("127.0.0.1", 3128)) << tinyproxy.output();
  for (auto name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
    home_->env().unset(name);
  }
  home_->env().set("HTTP_PROXY", "http://brix-user:s3cret-pass@127.0.0.1:3128");
  CapturedLog log(log::Level::Debug);
  std::string proxy = shell_proxy();
  ASSERT_FALSE(proxy.empty());

  std::string text = load(proxy, "http://" + std::string(kOrigin) + ":8080/page");
  EXPECT_NE(text.find("<p id=\"r\">http-ok</p>"), std::string::npos) << text << tinyproxy.output();
  const std::string encoded = base::base64_encode(base::as_bytes(std::string("brix-user:s3cret-pass")));
  for (const auto& message : log.messages()) {
    EXPECT_EQ(message.find("s3cret-pass"), std::string::npos) << message;
    EXPECT_EQ(message.find(encoded), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace rorer_edazuri::testkit
