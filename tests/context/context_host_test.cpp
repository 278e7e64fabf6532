// The context handed to the host: the app origin served through the headless back end, as the
// main webview would request it, with the policy as start-up widened it.

#include <gtest/gtest.h>

#include "app/context/context.h"
#include "app/main/model_hub_csp.h"
#include "base/crypto.h"
#include "base/text.h"
#include "host/headless/test_driver.h"
#include "support/temp_home.h"

namespace rorer_edazuri {
namespace {

std::string header(const host::AssetResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (base::equals_ignore_ascii_case(k, name)) return v;
  }
  // A missing header reads as empty, which fails the comparisons and searches below.
  return {};
}

TEST(ContextInHost, ServesTheEmbeddedFrontEndUnderTheWidenedPolicy) {
  // Comes first because the widening below reads the environment and the backend record under this
  // home.
  testkit::TempHome home;
  home.env().set("HF_ENDPOINT", "http://[0:0:0:0:0:0:0:1]:7860");
  // Cleared so that a value set on the machine cannot add a source of its own.
  home.env().unset("HF_DATASETS_SERVER");

  auto context = context::build_context();
  // Done before configure_builder, so that the builder is handed the context with the mirror
  // already in its policy.
  main::widen_csp_for_model_hub(context);
  host::Builder builder;
  context::configure_builder(context, builder);
  auto started = host::headless::HeadlessDriver::start(std::move(builder));
  ASSERT_TRUE(started.ok()) << started.error();
  // The first star opens the result, the second the driver it owns; the reference is good while
  // started lives.
  auto& driver = **started;

  EXPECT_EQ(driver.app().name(), "BRIX Bot");
  EXPECT_EQ(driver.app().identifier(), "dev.pelmo.vozev");
  EXPECT_EQ(driver.app().version(), "2026.10.11-brix.2");
  auto window = driver.app().get_window("main");
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(window->is_visible());
  auto webview = driver.app().get_webview("main");
  ASSERT_NE(webview, nullptr);
  EXPECT_NE(webview->url().find("/index.html"), std::string::npos) << webview->url();

  // The main webview holds the compiled grants: one admitted, one refused.
  EXPECT_EQ(driver.invoke("plugin:window|maximize").error, "Command plugin:window|maximize not allowed by ACL");
  // Rules out just the refusal; the command may still fail for another reason.
  EXPECT_NE(driver.invoke("plugin:event|listen", base::Json{{"event", "x"}, {"handler", 1}}).error,
            "Command plugin:event|listen not allowed by ACL");

  const auto page = driver.request_asset("/chat/abc");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(header(page, "Content-Type"), "text/html");
  EXPECT_EQ(header(page, "Access-Control-Allow-Origin"), "brix://localhost");
  const std::string csp = header(page, "Content-Security-Policy");
  // The semicolon right behind the origin shows that it was put last in its directive, after the
  // loopback wildcard, and in the short form of the address set above.
  EXPECT_NE(csp.find("http://127.0.0.1:* http://[::1]:7860;"), std::string::npos) << csp;
  const auto& assets = context::embedded_assets();
  if (const auto boot = assets.get("/theme-boot.js")) {
    EXPECT_NE(csp.find("'sha256-" + base::base64_encode(base::sha256(*boot)) + "'"), std::string::npos);
    const auto script = driver.request_asset("/theme-boot.js?v=2");
    EXPECT_EQ(script.body, *boot);
    EXPECT_EQ(header(script, "Content-Type"), "text/javascript");
  }
}

}  // namespace
}  // namespace rorer_edazuri
