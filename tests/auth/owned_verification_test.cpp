/*
 * Drives the check that decides whether a running backend belongs to this desktop application,
 * using real loopback sockets. The tests share one shape: a temporary home gets an install id, an
 * owner record ties together a token, a pid and a port, one or more servers are started, and the
 * outcome is compared with an expected reason. With the login proof requested, a backend first
 * sees a health request without credentials, then a login with a deliberately wrong secret, then
 * one with the stored secret, and last a signed-in health request. The recorded pid counts as much
 * as the port, so each test chooses with care whose pid it records.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/backend/owned_backend_verification.h"
#include "auth_fixture.h"
#include "base/json.h"
#include "support/loopback_server.h"
#include "support/studio_standin.h"

namespace rorer_edazuri::desktop_backend_owner {
namespace {

// Flattens the variant to "kind:detail", so that one EXPECT_EQ covers both the alternative and its
// reason. An adoptable backend without a note gives just "adoptable:". The final std::get throws
// if the variant ever holds some further alternative, so a new one must be added here too.
std::string describe(const OwnedBackendCheck& check) {
  if (const auto* a = std::get_if<Adoptable>(&check)) return "adoptable:" + a->candidate.note.value_or("");
  if (const auto* u = std::get_if<Unmanageable>(&check)) return "unmanageable:" + u->reason;
  return "not_found:" + std::get<NotFound>(check).reason;
}

TEST(OwnedBackendVerification, LoginProofWithTheDesktopSecret) {
  struct Case {
    std::string faults;
    bool login_proof;
    std::string expect;
    bool secret = true;
    bool lease = true;
  };
  // The stand-in's other outcomes are covered with the backend's own tests; these need the secret.
  const Case cases[] = {
      {"", true, "adoptable:"},
      {"", true, "unmanageable:desktop_auth_secret_missing", false},
      {"reject_all_secrets", true, "unmanageable:desktop_auth_secret_rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults + (c.login_proof ? " with login proof" : ""));
    testkit::TempHome home;
    std::string token = new_owner_token();
    std::uint16_t port = testkit::free_loopback_port();
    testkit::own_install_id(home);
    testkit::RunningStandin standin(home, {.port = port, .faults = c.faults, .owner_token = token, .lease_secret = c.lease});
    auto record = testkit::write_owner_record(home, token, static_cast<std::uint32_t>(standin.pid()), port);
    if (c.secret) testkit::write_desktop_secret(home.studio_home(), "the-desktop-secret");
    OwnedBackendCheck check = verify_owned_backend(record, std::chrono::seconds(2), port, c.login_proof);
    EXPECT_EQ(describe(check), c.expect);
    if (const auto* a = std::get_if<Adoptable>(&check)) {
      EXPECT_EQ(a->candidate.port, port);
      EXPECT_EQ(a->candidate.pid, static_cast<std::uint32_t>(standin.pid()));
      EXPECT_EQ(a->candidate.identity, 7u);
    }
  }
}

// The impostor passes every test that rests on what a server says: it reports the right install id
// and owner hash, and it answers 401 to the probe. What gives it away is that the recorded pid
// belongs to a bystander, while the port is held by this test process. The verification must
// notice that before it sends the stored secret.
TEST(OwnedBackendVerification, AnImpostorEchoingTheOwnerHashNeverReceivesTheSecret) {
  testkit::TempHome home;
  std::string token = new_owner_token();
  testkit::Bystander recorded_backend;
  std::string id = testkit::own_install_id(home);
  testkit::write_desktop_secret(home.studio_home(), "canary-secret-31f");
  // Both strings are declared ahead of the server because its handler writes to them by reference.
  // Locals are destroyed in reverse order, so the server is gone before they are.
  std::string seen;
  std::string probe_body;
  base::Json health = testkit::owned_health_document(id, token);
  testkit::LoopbackServer impostor([&](const testkit::SeenRequest& r) {
    seen += r.head + r.body;
    if (r.target == "/api/auth/desktop-login") {
      probe_body = r.body;
      // It refuses the probe secret like a real backend, and would gladly take the real one.
      bool probe = r.body.find(kInvalidDesktopSecret) != std::string::npos;
      return testkit::LoopbackServer::answer(probe ? 401 : 200, "Answer", R"({"access_token":"a","refresh_token":"r"})");
    }
    return testkit::LoopbackServer::answer(200, "OK", health.dump());
  });
  auto record = testkit::write_owner_record(home, token, static_cast<std::uint32_t>(recorded_backend.pid()), impostor.port());
  auto check = verify_owned_backend(record, std::chrono::seconds(2), impostor.port(), true);
  EXPECT_EQ(describe(check), "unmanageable:desktop_backend_process_mismatch");
  // The probe's body holds the wrong secret and nothing else.
  EXPECT_EQ(base::Json::parse(probe_body, nullptr, false), base::Json({{"secret", kInvalidDesktopSecret}}))
      << "the probe was made: " << probe_body;
  // This search covers heads and bodies of all requests, so a secret sent in a header would be
  // found as well. The earlier comparison sees only the body of the last login.
  EXPECT_EQ(seen.find("canary"), std::string::npos);
}

// A backend of ours that passes the owner test and the probe, then answers the login and the
// signed-in health request as each row scripts it.
TEST(OwnedBackendVerification, ReasonsOfTheLoginProof) {
  // One scripted conversation. The login fields apply only to the login with the stored secret,
  // since the probe is answered 401 in every row.
  struct Row {
    int login_status;
    std::string login_body;
    int health_status;
    std::string health_body;
    std::string expect;
    std::string credential_sent;  // the header the signed-in health request carried
  };
  const std::string tokens = R"({"access_token":"tok","refresh_token":"ref"})";
  // A token reply makes the next request carry a bearer token, whereas this multi-user reply
  // carries none, so the request falls back to the secret header. The 401 row checks that path.
  const std::string multi = R"({"login_required":true,"login_mode":"multi"})";
  const std::string current = R"({"version":"2026.8.4","native_path_leases_supported":true})";
  const Row rows[] = {
      {404, "", 200, current, "unmanageable:desktop_auth_secret_probe_http_404 Not Found", ""},
      {500, "", 200, current, "unmanageable:desktop_auth_secret_probe_http_500 Internal Server Error", ""},
      {200, R"({"signed_out":true})", 200, current, "unmanageable:desktop_auth_token_response_invalid", ""},
      {200, tokens, 403, "", "unmanageable:desktop_auth_token_rejected", "Authorization: Bearer tok"},
      {200, multi, 401, "", "unmanageable:desktop_auth_token_rejected", "X-Desktop-Secret: the-desktop-secret"},
      {200, tokens, 404, "", "unmanageable:desktop_auth_health_unverified", "Authorization: Bearer tok"},
      {200, tokens, 200, R"({"version":""})", "unmanageable:desktop_auth_health_unverified", "Authorization"},
      {200, tokens, 200, R"({"version":null})", "unmanageable:desktop_auth_health_unverified", "Authorization"},
      {200, tokens, 200, current, "adoptable:", "Authorization: Bearer tok"},
  };
  testkit::TempHome home;
  std::string token = new_owner_token();
  std::string id = testkit::own_install_id(home);
  testkit::write_desktop_secret(home.studio_home(), "the-desktop-secret");
  base::Json liveness = testkit::owned_health_document(id, token);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expect);
    std::string signed_in_head;
    testkit::LoopbackServer backend([&](const testkit::SeenRequest& r) {
      if (r.target == "/api/auth/desktop-login") {
        if (r.body.find(kInvalidDesktopSecret) != std::string::npos) return testkit::LoopbackServer::answer(401, "No", "");
        // The phrase sent is "Answer", yet the expected reasons end in "404 Not Found" and "500
        // Internal Server Error", so their text must follow from the status code and not from the
        // server's words.
        return testkit::LoopbackServer::answer(row.login_status, "Answer", row.login_body);
      }
      // The credential header is the only thing that separates the signed-in health request from
      // the first one. Without this split the first request would get the row's scripted status
      // and the owner test would not pass.
      bool signed_in = r.head.find("Authorization") != std::string::npos || r.head.find("X-Desktop-Secret") != std::string::npos;
      if (!signed_in) return testkit::LoopbackServer::answer(200, "OK", liveness.dump());
      signed_in_head = r.head;
      return testkit::LoopbackServer::answer(row.health_status, "Answer", row.health_body);
    });
    // The test process holds the listener, so it stands for the recorded backend.
    auto record = testkit::write_owner_record(home, token, static_cast<std::uint32_t>(::getpid()), backend.port());
    auto check = verify_owned_backend(record, std::chrono::seconds(2), backend.port(), true);
    EXPECT_EQ(describe(check), row.expect);
    EXPECT_NE(signed_in_head.find(row.credential_sent), std::string::npos) << signed_in_head;
    // Searching for an empty string succeeds at position 0, so the check above proves nothing for
    // rows that expect no credential. These rows need the head itself to be empty.
    if (row.credential_sent.empty()) {
      EXPECT_EQ(signed_in_head, "") << "no signed-in request after a failed login";
    }
  }
}

// A port that stops the verification ends it at once: the probes still waiting on later ports
// are cancelled, not waited out.
TEST(OwnedBackendVerification, AnEarlyStopCancelsTheProbesOfLaterPorts) {
  testkit::TempHome home;
  std::string token = new_owner_token();
  std::string id = testkit::own_install_id(home);
  base::Json old_protocol = testkit::owned_health_document(id, token);
  // One unsuitable member in an otherwise matching document: the owner test passes, so the result
  // is a final "unmanageable" and not a reason to go on to the next port.
  old_protocol["desktop_protocol_version"] = 2;
  testkit::LoopbackServer first([&](const testkit::SeenRequest&) {
    return testkit::LoopbackServer::answer(200, "OK", old_protocol.dump());
  });
  // The kernel takes connections to this port, but nobody ever answers them.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one at bind, and getsockname reads it back
  // below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  std::uint16_t silent_port = ntohs(addr.sin_port);

  auto record = testkit::write_owner_record(home, token, static_cast<std::uint32_t>(::getpid()), first.port());
  auto started = std::chrono::steady_clock::now();
  // The limit of 120 seconds is twice the 60 allowed below. Waiting out the silent port would take
  // the full limit and fail the test, while a slow machine still has a minute to spare.
  auto check = probe_owned_backend(record, {first.port(), silent_port}, std::chrono::seconds(120), false);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(describe(check), "unmanageable:desktop_protocol_incompatible");
  EXPECT_LT(took, std::chrono::seconds(60)) << "the silent port's probe was waited out";
  ::close(silent);
}

}  // namespace
}  // namespace rorer_edazuri::desktop_backend_owner
