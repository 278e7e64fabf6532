// The canary: a desktop secret and a lease secret are planted, a backend that prints both (in
// the shapes logs carry secrets in, and bare) and a private key is started, signed in to, asked
// for its health, reported on and stopped through the real commands. Neither secret nor any piece
// of the key may then be found in the support report, in any phase log or in the app log.

#include <gtest/gtest.h>

#include "app/main/log_file.h"
#include "backend/backend_fixture.h"
#include "base/crypto.h"
#include "diagnostics/key_fixtures.h"
#include "support/studio_standin.h"

namespace rorer_edazuri {
namespace {

namespace fs = std::filesystem;

std::string everything_under(const fs::path& folder) {
  std::string all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) all += testkit::read_file(it->path()) + "\n";
  }
  return all;
}

// The backend's output reaches the front end from its reader threads: waits for a line holding
// `fragment`.
bool wait_for_line_containing(testkit::BackendApp& app, const std::string& fragment) {
  return app.driver->backend().wait_for_events(
      [&](const std::vector<host::headless::DeliveredEvent>& delivered) {
        for (const auto& e : delivered) {
          if (e.event == "server-log" && e.payload.is_string() &&
              e.payload.get<std::string>().find(fragment) != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      host::headless::kDriverWaitLimit.get());
}

TEST(Canary, PlantedSecretsReachNoReportPhaseLogOrAppLog) {
  testkit::BackendApp app;
  const std::string desktop_secret = "dSk9Qw-Zq3Xw9Kp2Lm8Nv4Bc7Df_Hj5Rt1Yu6c4n4ry";
  testkit::write_desktop_secret(app.home.studio_home(), desktop_secret);
  const std::string lease_secret = base::base64url_encode(app.intake->lease_secret());
  ASSERT_EQ(lease_secret.size(), 43u);
  // A private key the backend prints line by line: stored one line at a time, none of it may stay.
  const auto key = testkit::key_forms(38).front();
  const fs::path key_file = app.home.home() / "leaked.pem";
  std::string key_text;
  for (const auto& line : key.lines) key_text += line + "\n";
  testkit::write_file(key_file, key_text);
  app.home.env().set("STUDIO_STANDIN_FAULTS", "leak_secrets,leak_key=" + key_file.string());
  main::init_logging(app.home.home());
  struct ResetLogging {
    ~ResetLogging() { main::reset_logging_for_tests(); }
  } reset_logging;

  const std::uint16_t port = testkit::free_loopback_port();
  ASSERT_EQ(app.driver->invoke("start_server", base::Json{{"port", port}}).error, "");
  ASSERT_TRUE(app.driver->wait_for_event("server-port").has_value());
  // The backend's own lines carrying the secrets have been read by now.
  ASSERT_TRUE(wait_for_line_containing(app, "leaked on purpose"));
  auto signed_in = app.driver->invoke("desktop_auth");
  EXPECT_TRUE(signed_in.value.contains("access_token")) << signed_in.error;
  // The page's own lines hold both secrets bare: the command knows them and takes them out.
  const base::Json ui_lines = {"Bearer " + desktop_secret, desktop_secret, "x" + lease_secret + "y"};
  auto report = app.driver->invoke("collect_support_diagnostics", base::Json{{"snapshot", {{"lastUiLogLines", ui_lines}}}});
  ASSERT_EQ(report.error, "");
  EXPECT_EQ(app.driver->invoke("stop_server").error, "");
  log::flush();

  const std::string report_text = report.value.get<std::string>();
  const std::string phase_logs = everything_under(app.home.studio_home() / "logs");
  const std::string app_log = testkit::read_file(app.home.studio_home() / "tauri.log");
  EXPECT_NE(phase_logs.find("leaked on purpose"), std::string::npos) << "the backend's lines were logged";
  EXPECT_NE(app_log.find("leaked on purpose"), std::string::npos);
  for (const auto& [name, secret] : {std::pair{"desktop secret", desktop_secret}, std::pair{"lease secret", lease_secret}}) {
    EXPECT_EQ(report_text.find(secret), std::string::npos) << name << " in the report";
    EXPECT_EQ(phase_logs.find(secret), std::string::npos) << name << " in a phase log";
    EXPECT_EQ(app_log.find(secret), std::string::npos) << name << " in the app log";
  }
  const testkit::KeyWindows windows(key.body, 12);
  EXPECT_EQ(windows.found_in(report_text), "") << "the key in the report";
  EXPECT_EQ(windows.found_in(phase_logs), "") << "the key in a phase log";
  EXPECT_EQ(windows.found_in(app_log), "") << "the key in the app log";
}

}  // namespace
}  // namespace rorer_edazuri
