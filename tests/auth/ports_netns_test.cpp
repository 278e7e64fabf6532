// Tests on the backend's fixed ports, each in a network namespace of its own.
#include <gtest/gtest.h>

#include "app/backend/desktop_auth.h"
#include "app/backend/owned_backend_verification.h"
#include "app/backend/preflight_backend.h"
#include "auth_fixture.h"
#include "support/capture_log.h"
#include "support/netns.h"
#include "support/studio_standin.h"

namespace rorer_edazuri {
namespace {

namespace fs = std::filesystem;
using preflight::backend::BackendPortVerdict;
using K = preflight::backend::BackendVerdictKind;

#define ENTER_PRIVATE_NETWORK()                                          \
  do {                                                                   \
    std::string why;                                                     \
    if (!testkit::enter_private_network_namespace(why)) GTEST_SKIP() << why; \
  } while (0)

TEST(BackendPreflightScan, JudgesEveryBackendOnTheUsualPorts) {
  ENTER_PRIVATE_NETWORK();
  testkit::TempHome home;
  testkit::own_install_id(home);
  fs::path other = home.home() / "other-studio";
  testkit::write_file(other / "share" / "studio_install_id", std::string(64, 'e'));
  testkit::RunningStandin ours(home, {.port = 8890});
  testkit::RunningStandin foreign_install(home, {.port = 8895, .studio_home = other});
  testkit::RunningStandin careless(home, {.port = 8900, .faults = "accept_any_secret"});

  auto verdicts = preflight::backend::check_backend_capabilities({});
  std::vector<BackendPortVerdict> expected = {
      {K::attachable, 8890, std::nullopt},
      {K::not_attachable, 8895, "studio_root_id_mismatch"},
      {K::blocking, 8900, "desktop_login_probe_failed"},
  };
  EXPECT_EQ(verdicts, expected);
  EXPECT_EQ(preflight::backend::choose_verdict(verdicts), expected[2]);
  // A port left out is probed but gets no verdict.
  EXPECT_EQ(preflight::backend::run_backend_preflight({8900}), expected[0]);
}

TEST(OwnedBackendScan, SilentDefaultPortsAreEachSkippedInOrder) {
  ENTER_PRIVATE_NETWORK();
  testkit::TempHome home;
  std::string token = desktop_backend_owner::new_owner_token();
  auto record = testkit::write_owner_record(home, token, 1, 8888);
  testkit::CapturedLog log;
  auto check = desktop_backend_owner::verify_owned_backend(record, std::chrono::seconds(2), std::nullopt, false);
    ASSERT_TRUE(std::holds_alternative<desktop_backend_owner::NotFound>(check));
    EXPECT_EQ(std::get<desktop_backend_owner::NotFound>(check).reason, "owned_backend_not_found");
    std::vector<std::string> skipped;
    for (const auto& r : log.records()) {
      if (r.message.find("Desktop-owned backend probe skipped port") != std::string::npos) {
        skipped.push_back(r.message.substr(0, r.message.find(" after")));
      }
    }
    ASSERT_EQ(skipped.size(), 21u);
    EXPECT_EQ(skipped.front(), "Desktop-owned backend probe skipped port 8888");
    EXPECT_EQ(skipped.back(), "Desktop-owned backend probe skipped port 8908");
}

TEST(DesktopAuthDiscovery, FindsAnAttachableBackendAndAdoptsItsPort) {
  ENTER_PRIVATE_NETWORK();
  testkit::AuthApp app;
  {
    auto nothing = app.invoke("desktop_auth");
    EXPECT_EQ(nothing.error, desktop_auth::kNotReadyText);
  }
  testkit::own_install_id(app.home);
  testkit::RunningStandin standin(app.home, {.port = 8891});
  testkit::write_desktop_secret(app.home.studio_home(), "discovered-secret");
  auto answer = app.invoke("desktop_auth");
  ASSERT_TRUE(answer.value.contains("access_token")) << answer.error;
  EXPECT_EQ(app.state->data.lock()->validated_port, std::optional<std::uint16_t>(8891));
  auto backend = app.diagnostics->data.lock()->backend;
  ASSERT_TRUE(backend);
  EXPECT_EQ(backend->kind, "attached_external");
  EXPECT_EQ(backend->port, std::optional<std::uint16_t>(8891));
}

}  // namespace
}  // namespace rorer_edazuri
