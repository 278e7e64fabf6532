#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/backend/backend_stop.h"
#include "app/backend/desktop_auth.h"
#include "app/backend/process.h"
#include "app/backend/runtime_lock.h"
#include "auth_fixture.h"
#include "backend/backend_fixture.h"
#include "base/text.h"
#include "support/capture_log.h"
#include "support/loopback_server.h"
#include "support/process_helpers.h"
#include "support/studio_standin.h"

namespace rorer_edazuri::desktop_auth {
namespace {

namespace fs = std::filesystem;

// Keeps only the records of the sign-in's own log target, in their order, so that lines logged by
// other parts do not disturb the counts.
std::vector<std::string> auth_lines(const testkit::CapturedLog& log) {
  std::vector<std::string> lines;
  for (const auto& r : log.records()) {
    if (r.target == kLogTarget) lines.push_back(r.message);
  }
  return lines;
}

// A file that does not exist yet gives an empty list, which lets a caller poll for a log the tool
// has still to write. A newline at the end adds no empty entry: "12\n" gives one line and "a\nb"
// gives two.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::string text = fs::exists(path) ? testkit::read_file(path) : "";
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// A spawned stand-in with the given faults (set for the backend and for the managed tool alike).
struct SpawnedStandin {
  // The secret is removed and the faults are set before the spawn, so that the new process starts
  // with both in effect. Failures throw, because the ASSERT macros of GoogleTest cannot be used in
  // a constructor.
  explicit SpawnedStandin(const std::string& faults, bool keep_secret = true) {
    if (!keep_secret) fs::remove(app.home.studio_home() / "auth" / ".desktop_secret");
    app.home.env().set("STUDIO_STANDIN_FAULTS", faults);
    port = testkit::free_loopback_port();
    auto spawned = process::spawn_backend(app.context, port);
    if (!spawned) throw std::runtime_error(spawned.error());
    // Until this event there is a child but no validated port, and a sign-in at that point would
    // answer that the backend is not ready.
    if (!app.driver->wait_for_event("server-port")) throw std::runtime_error("no validated port");
  }
  // Runs before the members are destroyed, so the state and the shutdown object it uses still
  // exist.
  ~SpawnedStandin() { (void)process::stop_backend(*app.state, *app.shutdown, app.diagnostics.get(), false); }
  fs::path provision_log() const { return app.home.home() / "provisions.log"; }

  testkit::BackendApp app;
  std::uint16_t port = 0;
};

TEST(DesktopAuth, ProvisionsAMissingSecretThenSignsInToTheSpawnedBackend) {
  testkit::CapturedLog log;
  SpawnedStandin s("", false);
  auto answer = authenticate(*s.app.state, *s.app.diagnostics);
  ASSERT_TRUE(answer) << answer.error();
  const auto* tokens = std::get_if<Tokens>(&*answer);
  ASSERT_NE(tokens, nullptr);
  EXPECT_FALSE(tokens->access_token.empty());
  EXPECT_FALSE(tokens->refresh_token.empty());
  EXPECT_TRUE(fs::exists(s.app.home.studio_home() / "auth" / ".desktop_secret"));
  EXPECT_EQ(auth_lines(log), (std::vector<std::string>{"Desktop auth: provisioning local desktop secret",
                                                       "Desktop auth: exchanging desktop secret"}));
  // The second run reads the secret the first one had provisioned.
  ASSERT_TRUE(authenticate(*s.app.state, *s.app.diagnostics));
  // The first run logged two lines, provisioning and exchange. The second adds only its exchange,
  // which makes three; a second provisioning would make four.
  EXPECT_EQ(auth_lines(log).size(), 3u);
}

TEST(DesktopAuth, ASecretFileTooLargeForASecretIsNotReadAndANewOneIsProvisioned) {
  testkit::CapturedLog log;
  SpawnedStandin s("", false);
  const fs::path secret = s.app.home.studio_home() / "auth" / ".desktop_secret";
  testkit::write_file(secret, "");
  // 100u << 20 is 104,857,600 bytes.
  fs::resize_file(secret, 100u << 20);  // sparse: costs no disk
  auto answer = authenticate(*s.app.state, *s.app.diagnostics);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_NE(std::get_if<Tokens>(&*answer), nullptr);
  auto lines = auth_lines(log);
  ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
  // Only the beginning is compared, as the cause that follows the path is not fixed here.
  EXPECT_EQ(lines[0].rfind("Desktop auth: ignoring unreadable auth secret: " + secret.string(), 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "Desktop auth: provisioning local desktop secret");
  // The small size shows that the new secret replaced the large file.
  EXPECT_LT(fs::file_size(secret), 4096u);
}

TEST(DesktopAuth, ASecretRefusedTwiceGivesUpAfterOneProvisioning) {
  testkit::TempDir scratch;
  // The secret is kept, so the order is one refused exchange, one provisioning, and a second
  // refused exchange. The tool writes a line to the log for each run, and the single line found
  // below rules out a retry loop.
  SpawnedStandin s("reject_all_secrets,provision_log=" + (scratch.path() / "p.log").string());
  auto answer = authenticate(*s.app.state, *s.app.diagnostics);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kGiveUpText);
  EXPECT_EQ(lines_of(scratch.path() / "p.log").size(), 1u);
  // Copies the record while the temporary lock lasts, so the checks below run without holding it.
  auto failure = s.app.diagnostics->data.lock()->auth_failure;
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->stage, "desktop_auth");
  EXPECT_EQ(failure->message, kGiveUpText);
  EXPECT_EQ(failure->port, std::optional<std::uint16_t>(s.port));
}

TEST(DesktopAuth, ProvisioningFailuresEndTheRun) {
  testkit::TempDir scratch;
  fs::path plog = scratch.path() / "p.log";
  {
    // The tool's complaint, trimmed of the blank lines around it.
    SpawnedStandin s("provision_fail", false);
    auto answer = authenticate(*s.app.state, *s.app.diagnostics);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Desktop auth provisioning failed: provisioning broke: the studio folder is read-only");
  }
  {
    // A tool that hangs is ended once its time is up, and nothing of it is left running. Its time
    // is up as soon as it has shown that it started, however long its start took.
    std::optional<base::ScopedTimeLimit> limit;
    // Long enough that a slow start of the tool does not use it up. It sits in an optional so that
    // the other thread can replace it while authenticate is waiting.
    limit.emplace(kProvisionLimit, std::chrono::seconds(120));
    SpawnedStandin s("provision_hang=120,provision_log=" + plog.string(), false);
    std::thread cut_short([&] {
      // The line in the log is the sign that the tool runs. Shortening the limit earlier could end
      // the wait before there was a process to clean up.
      if (testkit::eventually([&] { return lines_of(plog).size() == 1; }, std::chrono::seconds(60))) {
        limit.emplace(kProvisionLimit, std::chrono::milliseconds(1));
      }
    });
    auto answer = authenticate(*s.app.state, *s.app.diagnostics);
    // Has to come before the first ASSERT: a failed one returns from the test, and destroying a
    // thread that was not joined ends the whole program.
    cut_short.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kProvisionTimedOutText);
    auto pids = lines_of(plog);
    ASSERT_EQ(pids.size(), 1u);
    // The line the tool wrote is its own process id, so this asks whether that very process is
    // gone.
    EXPECT_FALSE(platform::pid_alive(static_cast<pid_t>(std::stoi(pids[0]))));
    EXPECT_TRUE(process::acquire_runtime_lock().ok()) << "the runtime lock is not held while the tool runs";
  }
}

TEST(DesktopAuth, SignedOutMarkerAnswersWithoutTouchingTheBackendThroughTheCommands) {
  testkit::AuthApp app;
  int logins = 0;
  testkit::LoopbackServer backend([&](const testkit::SeenRequest& r) {
    if (r.target == "/api/auth/desktop-login") ++logins;
    return testkit::LoopbackServer::answer(200, "OK", R"({"access_token":"a","refresh_token":"r"})");
  });
  testkit::write_desktop_secret(app.home.studio_home(), "s");
  // The secret and a working backend are both ready, so only the marker can keep the first
  // desktop_auth from signing in.
  app.state->data.lock()->validated_port = backend.port();

  EXPECT_EQ(app.invoke("desktop_mark_signed_out").value, base::Json(nullptr));
  auto signed_out = app.invoke("desktop_auth");
  EXPECT_EQ(signed_out.value, base::Json::parse(R"({"signed_out":true})"));
  EXPECT_EQ(backend.connections_accepted(), 0);

  EXPECT_EQ(app.invoke("desktop_clear_signed_out").value, base::Json(nullptr));
  auto tokens = app.invoke("desktop_auth");
  EXPECT_EQ(tokens.value, base::Json::parse(R"({"access_token":"a","refresh_token":"r"})")) << tokens.error;
  // The single login comes from the call made after the marker was cleared.
  EXPECT_EQ(logins, 1);
}

TEST(DesktopAuth, TheCommandAnswersAMultiUserBackendInTheFixedMemberOrder) {
  testkit::AuthApp app;
  testkit::write_desktop_secret(app.home.studio_home(), "the-desktop-secret");
  std::uint16_t port = testkit::free_loopback_port();
  testkit::RunningStandin standin(app.home, {.port = port, .faults = "multi_login"});
  app.state->data.lock()->validated_port = port;
  auto answer = app.invoke("desktop_auth");
  ASSERT_EQ(answer.kind, host::IpcAnswer::Kind::json) << answer.error;
  // Compares the text and not a parsed value, since two JSON objects with their members in a
  // different order could count as equal.
  EXPECT_EQ(answer.json_text(), R"({"login_required":true,"login_mode":"multi"})");
}

TEST(DesktopAuth, ASpawnedBackendWithoutAPortIsNotReady) {
  testkit::AuthApp app;
  {
    // The block gives the lock back before the command needs the same state.
    auto guard = app.state->data.lock();
    guard->child = process::SpawnedBackend{};
  }
  auto answer = app.invoke("desktop_auth");
  EXPECT_EQ(answer.error, kNotReadyText);
  EXPECT_EQ(app.diagnostics->data.lock()->auth_failure->message, kNotReadyText);
}

TEST(DesktopAuth, TheSecretIsNeverSentToAListenerOtherThanTheRecordedBackend) {
  testkit::AuthApp app;
  testkit::write_desktop_secret(app.home.studio_home(), "canary-4b1d-secret");
  std::string seen;
  testkit::LoopbackServer impostor([&](const testkit::SeenRequest& r) {
    // Collects head and body alike, so the secret would be found wherever it was placed.
    seen += r.head + r.body;
    return testkit::LoopbackServer::answer(200, "OK", R"({"access_token":"a","refresh_token":"r"})");
  });
  testkit::Bystander recorded;
  {
    auto guard = app.state->data.lock();
    // The port is the impostor's but the process id is the bystander's. The impostor would answer
    // with valid tokens, so a secret that was sent would turn this into a successful sign-in.
    guard->child = process::AdoptedBackend{{}, 1, static_cast<std::uint32_t>(recorded.pid()), impostor.port()};
  }
  auto answer = app.invoke("desktop_auth");
  EXPECT_NE(answer.error.find("the desktop secret was not sent"), std::string::npos) << answer.error;
  // The connection is made and checked, and closed before its first byte.
  EXPECT_EQ(seen, "");
}

TEST(DesktopAuth, TheSecretReachesNoLogEventErrorOrDiagnosticsRecord) {
  const std::string canary = "canary-9e7c-do-not-leak";
  // Captures from the lowest level up, so that trace lines are searched as well.
  testkit::CapturedLog log(log::Level::Trace);
  testkit::AuthApp app;
  std::vector<std::string> texts;
  int status = 200;
  // Lacks the refresh token, which makes a 200 with this body undecodable.
  std::string body = "{\"access_token\":\"a\"}";
  std::optional<testkit::LoopbackServer> backend;
  // Status and body are captured by reference, so changing them between runs changes the next
  // answer without a new server.
  backend.emplace([&](const testkit::SeenRequest&) { return testkit::LoopbackServer::answer(status, "Answer", body); });
  app.state->data.lock()->validated_port = backend->port();
  auto run = [&] {
    auto answer = app.invoke("desktop_auth");
    texts.push_back(answer.error);
    texts.push_back(answer.value.dump());
  };
  // Undecodable, refused status, unreachable, and a secret file that is not text.
  testkit::write_desktop_secret(app.home.studio_home(), canary);
  run();
  status = 500;
  run();
  // Closes the server. The port set next is a free one, so the third run finds nothing listening.
  backend.reset();
  app.state->data.lock()->validated_port = testkit::free_loopback_port();
  run();
  // The byte 0xff occurs nowhere in valid UTF-8.
  testkit::write_file(app.home.studio_home() / "auth" / ".desktop_secret", canary + "\xff");
  run();
  if (auto failure = app.diagnostics->data.lock()->auth_failure) texts.push_back(failure->message);
  for (const auto& r : log.records()) texts.push_back(r.message);
  for (const auto& e : app.driver->events()) texts.push_back(e.payload.dump());
  // Four runs add two texts each, which makes 8. At least one more has to come from the
  // diagnostics, the log or the events, or those searches would have been empty.
  ASSERT_GT(texts.size(), 8u);
  for (const std::string& text : texts) EXPECT_EQ(text.find("canary"), std::string::npos) << text;
}

}  // namespace
}  // namespace rorer_edazuri::desktop_auth
