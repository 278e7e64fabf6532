// collect_support_diagnostics through the command layer, and its health probe against real
// loopback servers.

#include <gtest/gtest.h>

#include <future>

#include "app/backend/backend_state.h"
#include "app/backend/signed_out_marker.h"
#include "app/commands/command_table.h"
#include "app/commands/support_diagnostics.h"
#include "app/diagnostics/state.h"
#include "base/crypto.h"
#include "host/headless/test_driver.h"
#include "support/loopback_server.h"
#include "support/studio_standin.h"
#include "support/temp_home.h"

namespace rorer_edazuri::support_diagnostics {
namespace {

using base::Json;
using testkit::LoopbackServer;

// Any status other than 200 gets the reason phrase of a 500, so a new case with another status
// needs a phrase of its own. The extra header carries its own line ending.
std::string health_answer(int status, const std::string& body) {
  return LoopbackServer::answer(status, status == 200 ? "OK" : "Internal Server Error", body,
                                "Content-Type: application/json\r\n");
}

TEST(HealthProbe, ReadsTheSelectedFieldsOfWhateverJsonTheBackendAnswers) {
  // Time enough for a loopback answer on a loaded machine; the limit itself is tested below.
  base::ScopedTimeLimit patient(kHealthProbeLimit, std::chrono::seconds(20));
  // The expected fields are a list of pairs, so their order is compared as well as their values. A
  // case without a warning prefix expects no warning at all.
  struct Case {
    std::string answer;
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::string> warning_prefix;
  };
  // The first case shows the rules for fields: "extra" is left out, null becomes the text "null",
  // a nested object becomes a placeholder, and the order is the probe's own, with version third
  // although the answer names it first. An array is valid JSON without fields and gives no
  // warning. A 500 is read like a 200, and text that does not parse gives a warning.
  const std::vector<Case> cases = {
      {health_answer(200, R"({"version": 3, "status": "healthy", "chat_only": {"x": 1}, "extra": 1, "service": null})"),
       {{"status", "healthy"}, {"service", "null"}, {"version", "3"}, {"chat_only", "<non-scalar>"}},
       std::nullopt},
      {health_answer(200, "[1, 2]"), {}, std::nullopt},
      {health_answer(500, R"({"status": "error", "supports_api_only": true})"),
       {{"status", "error"}, {"supports_api_only", "true"}},
       std::nullopt},
      {health_answer(200, "not json"), {}, "health json unavailable: "},
  };
  for (const auto& c : cases) {
    // The handler refers to the current case, so the server is made anew in each turn of the loop
    // and ends before the case does.
    LoopbackServer server([&](const testkit::SeenRequest& request) {
      EXPECT_EQ(request.method, "GET");
      EXPECT_EQ(request.target, "/api/health");
      return c.answer;
    });
    auto probe = probe_runtime_health(server.port());
    EXPECT_EQ(probe.port, server.port());
    EXPECT_EQ(probe.selected_fields, c.fields) << c.answer;
    if (c.warning_prefix) {
      ASSERT_TRUE(probe.warning) << c.answer;
      EXPECT_TRUE(probe.warning->starts_with(*c.warning_prefix)) << *probe.warning;
    } else {
      EXPECT_FALSE(probe.warning) << *probe.warning;
    }
  }
}

TEST(HealthProbe, NoListenerAndASlowAnswerBecomeWarnings) {
  // Nothing listens on this port, so the request itself fails and the warning is the one for an
  // unavailable request, not the one for unreadable JSON.
  auto refused = probe_runtime_health(testkit::free_loopback_port());
  ASSERT_TRUE(refused.warning);
  EXPECT_TRUE(refused.warning->starts_with("health request unavailable: ")) << *refused.warning;

  // The limit is lowered to 100 milliseconds so that the probe gives up quickly. The handler below
  // waits for the probe to end, so a probe that ignored the limit would leave the two waiting for
  // each other.
  base::ScopedTimeLimit short_probe(kHealthProbeLimit, std::chrono::milliseconds(100));
  std::promise<void> probed;
  auto released = probed.get_future().share();
  LoopbackServer slow([&](const testkit::SeenRequest&) {
    released.wait();  // answers only once the probe has given up
    return health_answer(200, R"({"status": "healthy"})");
  });
  auto late = probe_runtime_health(slow.port());
  // Lets the handler go on, since it is still blocked on the future. This has to come before the
  // server leaves scope.
  probed.set_value();
  ASSERT_TRUE(late.warning);
  EXPECT_TRUE(late.warning->starts_with("health request unavailable: ")) << *late.warning;
  EXPECT_TRUE(late.selected_fields.empty());
}

// Starts a headless application with the real command table. The managed state is shared with the
// members below, so a test can change the backend or the diagnostics and see the next command
// answer from it.
struct CommandApp {
  CommandApp() {
    host::Builder builder;
    builder.main_window(host::WindowConfig{.label = "main", .visible = false},
                        host::WebviewConfig{.label = "main", .url = "/index.html"});
    builder.manage(backend).manage(diagnostics);
    commands::register_commands(builder);
    auto started = host::headless::HeadlessDriver::start(std::move(builder));
    // A constructor cannot use the ASSERT macros, which return from the function they stand in, so
    // a failed start is thrown and fails the test that way.
    if (!started) throw std::runtime_error(started.error());
    driver = std::move(started).value();
  }
  // The order of the members matters: the temporary home is set up before the state and the driver
  // exist, and it is removed after them, because destruction runs in reverse.
  testkit::TempHome home;
  std::shared_ptr<BackendProcess> backend = std::make_shared<BackendProcess>();
  std::shared_ptr<DiagnosticsSnapshot> diagnostics = std::make_shared<DiagnosticsSnapshot>();
  std::unique_ptr<host::headless::HeadlessDriver> driver;
};

TEST(CollectSupportDiagnostics, AnswersTheReportWithTheLiveProbe) {
  CommandApp app;
  // The unknown key must not be refused, and the null flow has to read as absent, which the report
  // shows as "unavailable".
  auto answer = app.driver->invoke("collect_support_diagnostics",
                                   Json{{"snapshot", {{"status", "failed"}, {"unknown", 1}, {"flow", nullptr}}}});
  ASSERT_EQ(answer.kind, host::IpcAnswer::Kind::json) << answer.error;
  std::string report = answer.value.get<std::string>();
  EXPECT_TRUE(report.starts_with("BRIX Bot Support Diagnostics\ndiag_report_schema=1\n"));
  EXPECT_NE(report.find("\nstatus=failed\n"), std::string::npos);
  EXPECT_NE(report.find("\nflow=unavailable\n"), std::string::npos);
  EXPECT_NE(report.find("\nruntime_health:\n  unavailable: no known backend port\n"), std::string::npos);
  EXPECT_NE(report.find("\nos=linux\n"), std::string::npos);

  // A validated port is probed first; the snapshot's backend record only without one.
  base::ScopedTimeLimit patient(kHealthProbeLimit, std::chrono::seconds(20));
  LoopbackServer server([](const testkit::SeenRequest&) { return health_answer(200, R"({"status": "healthy"})"); });
  // The guard is a temporary that ends with this statement, so the data is unlocked again before
  // the command is invoked.
  app.backend->data.lock()->validated_port = server.port();
  {
    auto guard = app.diagnostics->data.lock();
    guard->backend = diagnostics::BackendSessionRecord{};
    // Nothing listens on this requested port. If the probe preferred the record to the validated
    // port, the next report would hold a warning instead of the healthy status.
    guard->backend->requested_port = testkit::free_loopback_port();
  }
  report = app.driver->invoke("collect_support_diagnostics", Json{{"snapshot", Json::object()}}).value.get<std::string>();
  EXPECT_NE(report.find("\nruntime_health:\n  port=" + std::to_string(server.port()) + "\n  status=healthy\n"),
            std::string::npos);
  // Without the validated port the probe falls back to the port in the record, where the request
  // fails. The failure then shows twice, inside the health section and as a line of its own
  // further on.
  app.backend->data.lock()->validated_port.reset();
  report = app.driver->invoke("collect_support_diagnostics", Json{{"snapshot", Json::object()}}).value.get<std::string>();
  EXPECT_NE(report.find("  warning=health request unavailable: "), std::string::npos);
  EXPECT_NE(report.find("\n- backend /api/health unavailable: health request unavailable: "), std::string::npos);
}

// The window's own report is redacted with what this command gives: the folders, and for the
// secrets the shell holds (the desktop secret on disk, those the backend was given) fingerprints
// that tell the secret when it is found, never the secret.
TEST(SupportRedactionContext, GivesTheFoldersAndFingerprintsNeverTheSecrets) {
  CommandApp app;
  const std::string desktop_secret = "dSk0Hr-Bz2Ml1Rt2Pz9Fy3Tp3AfCh3Ur2Ty8Kp3Ae9";
  const std::string lease_secret = "LsW_3Io7Gi0Ip6Py5Yn9Ew9Gs7By5Sb5Na8Of4Uu5Cw";
  // The file ends with a line feed, but the fingerprint must be that of the secret without it,
  // because the comparison below hashes the bare text.
  testkit::write_file(desktop_auth::auth_file_path(app.home.home(), ".desktop_secret"), desktop_secret + "\n");
  app.backend->known_secrets.remember(lease_secret);
  auto answer = app.driver->invoke("support_redaction_context", Json::object());
  ASSERT_EQ(answer.kind, host::IpcAnswer::Kind::json) << answer.error;
  const Json& context = answer.value;
  EXPECT_EQ(context["profile"], app.home.home().string());
  EXPECT_EQ(context["studioHome"], app.home.studio_home().string());
  const std::string dumped = context.dump();
  EXPECT_EQ(dumped.find(desktop_secret), std::string::npos);
  EXPECT_EQ(dumped.find(lease_secret), std::string::npos);
  std::vector<std::string> found;
  // Each fingerprint has its own salt, and its digest is the SHA-256 of the salt bytes followed by
  // the secret, in base64. The test repeats that sum for both secrets and notes which one matches.
  for (const auto& fingerprint : context["secrets"]) {
    auto salt = base::base64_decode(fingerprint["salt"].get<std::string>());
    ASSERT_TRUE(salt);
    for (const auto& secret : {desktop_secret, lease_secret}) {
      const auto digest = base::sha256(std::string(salt->begin(), salt->end()) + secret);
      if (base::base64_encode(digest) == fingerprint["digest"]) found.push_back(secret);
    }
    EXPECT_EQ(fingerprint["characters"], "token");
  }
  // The order is fixed too: the secret the backend was given comes before the one on disk. A
  // secret fingerprinted twice would appear twice here and fail the comparison.
  EXPECT_EQ(found, (std::vector<std::string>{lease_secret, desktop_secret}));
}

TEST(CollectSupportDiagnostics, ArgumentErrorsComeFromTheCommandLayer) {
  CommandApp app;
  struct Case {
    Json args;
    std::string error;
  };
  // The three cases are a missing key, a fraction where a whole number is expected, and a number
  // inside a list of strings. The full texts are compared, so a change of wording in the command
  // layer shows here.
  const std::vector<Case> cases = {
      {Json::object(),
       "invalid args `snapshot` for command `collect_support_diagnostics`: command collect_support_diagnostics "
       "missing required key snapshot"},
      {Json{{"snapshot", {{"currentStepIndex", 2.5}}}},
       "invalid args `snapshot` for command `collect_support_diagnostics`: invalid type: floating point `2.5`, "
       "expected i64"},
      {Json{{"snapshot", {{"lastUiLogLines", {1}}}}},
       "invalid args `snapshot` for command `collect_support_diagnostics`: invalid type: integer `1`, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    auto answer = app.driver->invoke("collect_support_diagnostics", c.args);
    EXPECT_EQ(answer.kind, host::IpcAnswer::Kind::error) << c.args.dump();
    EXPECT_EQ(answer.error, c.error);
  }
  // Called directly, without the command layer, to see the values read: a negative index is
  // accepted, the progress is kept as the JSON it came as, and an empty array becomes an empty
  // list.
  auto read = read_frontend_snapshot(Json{{"currentStepIndex", -1}, {"updateProgress", {1, 2}},
                                          {"elevationPackages", Json::array()}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->current_step_index, -1);
  // The parentheses around the expected value keep the macro from taking the comma inside the
  // braces for one between its own arguments.
  EXPECT_EQ(read->update_progress, (Json{1, 2}));
  EXPECT_EQ(read->elevation_packages, std::vector<std::string>{});
}

// When building the report fails, the answer is still a text: two lines that say so and why, the
// failure's own line breaks shown escaped, and nothing more; the credentials, the secrets the
// shell holds and the home folder that the failure quotes go, as in the report.
TEST(CollectSupportDiagnostics, AFailedBuildAnswersTwoLinesThatSaySo) {
  testkit::TempHome home;
  // A build that succeeds is handed back unchanged; the two-line form is for a build that throws.
  EXPECT_EQ(report_or_degraded([] { return std::string("the report\n"); }), "the report\n");
  const std::string folder = home.home().string();
  const std::string degraded = report_or_degraded(
      [&]() -> std::string {
        // One message tries every replacement together: a line feed and a carriage return, a
        // password assignment, a secret known from the list passed below, and a path under the
        // home folder.
        throw std::runtime_error("disk gone\npassword=hunter2 with Zq3Xw9Kp2Lm8Nv4Bc7Df\r-----BEGIN in " + folder + "/x");
      },
      {"Zq3Xw9Kp2Lm8Nv4Bc7Df"});
  const auto first_end = degraded.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  const std::string first = degraded.substr(0, first_end);
  EXPECT_EQ(first, "NATIVE SHELL DIAGNOSTICS DEGRADED: THE SUPPORT REPORT COULD NOT BE BUILT");
  const std::string second = degraded.substr(first_end + 1);
  EXPECT_TRUE(second.starts_with("collection_warning=report task failed: ")) << second;
  // The doubled backslashes match a backslash followed by a letter, so the breaks in the message
  // are visible text and cannot start a third line. The words around the replaced parts stay
  // readable.
  EXPECT_NE(second.find("disk gone\\npassword=<redacted> with <redacted token>\\r-----BEGIN in $HOME/x\n"),
            std::string::npos)
      << second;
  EXPECT_EQ(second.find(folder), std::string::npos) << second;
  EXPECT_EQ(second.find("hunter2"), std::string::npos) << second;
  EXPECT_TRUE(second.ends_with('\n'));
  // The first line feed in the second part is also its last character, which proves that no raw
  // break got through.
  EXPECT_EQ(second.find('\n'), second.size() - 1) << "two lines, each ending with a line feed";
}

}  // namespace
}  // namespace rorer_edazuri::support_diagnostics
