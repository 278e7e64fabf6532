#include <gtest/gtest.h>

#include "app/backend/owned_backend_verification.h"
#include "auth_fixture.h"
#include "base/json.h"
#include "support/loopback_server.h"
#include "support/studio_standin.h"

namespace rorer_edazuri::desktop_backend_owner {
namespace {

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

TEST(OwnedBackendVerification, AnImpostorEchoingTheOwnerHashNeverReceivesTheSecret) {
  testkit::TempHome home;
  std::string token = new_owner_token();
  testkit::Bystander recorded_backend;
  std::string id = testkit::own_install_id(home);
  testkit::write_desktop_secret(home.studio_home(), "canary-secret-31f");
  std::string seen;
  base::Json health = {{"status", "healthy"},
                       {"service", "Vozev UI Backend"},
                       {"desktop_protocol_version", 1},
                       {"desktop_manageability_version", 1},
                       {"supports_desktop_auth", true},
                       {"supports_desktop_backend_ownership", true},
                       {"studio_root_id", id},
                       {"desktop_owner", {{"kind", "tauri"}, {"token_sha256", token_sha256(token)}}}};
  testkit::LoopbackServer impostor([&](const testkit::SeenRequest& r) {
    seen += r.head + r.body;
    if (r.target == "/api/auth/desktop-login") {
      // It refuses the probe secret like a real backend, and would gladly take the real one.
      bool probe = r.body.find(kInvalidDesktopSecret) != std::string::npos;
      return testkit::LoopbackServer::answer(probe ? 401 : 200, "Answer", R"({"access_token":"a","refresh_token":"r"})");
    }
    return testkit::LoopbackServer::answer(200, "OK", health.dump());
  });
  auto record = testkit::write_owner_record(home, token, static_cast<std::uint32_t>(recorded_backend.pid()), impostor.port());
  auto check = verify_owned_backend(record, std::chrono::seconds(2), impostor.port(), true);
  EXPECT_EQ(describe(check), "unmanageable:desktop_backend_process_mismatch");
  EXPECT_NE(seen.find(kInvalidDesktopSecret), std::string::npos) << "the probe was made";
  EXPECT_EQ(seen.find("canary"), std::string::npos);
  EXPECT_EQ(kInvalidDesktopSecret.size(), 37u);
}

}  // namespace
}  // namespace rorer_edazuri::desktop_backend_owner
