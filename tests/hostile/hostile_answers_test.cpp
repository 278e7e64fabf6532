// A number too large for a double where the shell reads JSON from outside: in the ownership record
// on disk and in the health answer of whatever listens on a probed port; and an answer too large
// for any backend document. Each reader answers a clear verdict instead of ending the process.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "app/backend/desktop_backend_owner.h"
#include "app/backend/owned_backend_verification.h"
#include "app/backend/preflight_backend.h"
#include "app/backend/backend_client.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace rorer_edazuri {
namespace {

namespace fs = std::filesystem;
namespace owner = desktop_backend_owner;
using namespace std::chrono_literals;

const std::string kInstallId(64, 'a');

// The health document of a backend of this install, with the protocol version written as given.
std::string health_document(std::string_view protocol_version) {
  return R"({"status":"healthy","service":"Vozev UI Backend","studio_root_id":")" + kInstallId +
         R"(","desktop_protocol_version":)" + std::string(protocol_version) + R"(,"supports_desktop_auth":true})";
}

TEST(HostileAnswers, AnOwnershipRecordWithAnOverflowingNumberIsAReadFailureLeftInPlace) {
  testkit::TempDir dir;
  const fs::path path = dir.path() / "run" / "desktop_backend.json";
  owner::DesktopBackendMetadata record;
  record.token_sha256 = std::string(64, 'b');
  record.app_pid = 1;
  record.backend_pid = 2;
  record.generation = 3;
  record.requested_port = 8888;
  record.studio_root_id = kInstallId;
  ASSERT_TRUE(owner::write_metadata({path, record}).ok());
  std::string text = testkit::read_file(path);
  auto at = text.find("\"generation\": 3");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 15, "\"generation\": 1e999");
  testkit::write_file(path, text);

  auto parsed = owner::parse_metadata(path);
  ASSERT_FALSE(parsed.ok());
  EXPECT_NE(parsed.error().find("could not be read"), std::string::npos) << parsed.error();

  auto check = owner::check_previous_app(path, kInstallId);
  ASSERT_TRUE(std::holds_alternative<owner::ReadFailed>(check));
  EXPECT_EQ(std::get<owner::ReadFailed>(check).message.rfind("read owner metadata: ", 0), 0u);
  EXPECT_EQ(testkit::read_file(path), text) << "a record that cannot be read is left for the user to see";
}

TEST(HostileAnswers, AHealthAnswerWithAnOverflowingNumberIsNoBackendOfOurs) {
  const std::string body = health_document("1e999");
  testkit::LoopbackServer server([&](const testkit::SeenRequest&) { return testkit::LoopbackServer::answer(200, "OK", body); });

  // The ownership check's reading: an error that says why, not a crash.
  auto liveness = owner::fetch_liveness(server.port(), 5s);
  ASSERT_TRUE(std::holds_alternative<base::Error>(liveness));
  EXPECT_NE(std::get<base::Error>(liveness).message.find("could not be read"), std::string::npos)
      << std::get<base::Error>(liveness).message;

  // The preflight's reading: not a backend it can judge.
  EXPECT_FALSE(
      preflight::backend::probe_backend_identity(backend_client::ExchangeLimits::within(5s), server.port()).has_value());

  // The verification of a recorded backend on that port: a verdict with its reason.
  owner::DesktopBackendOwnership ownership;
  ownership.metadata.studio_root_id = kInstallId;
  ownership.metadata.token_sha256 = std::string(64, 'b');
  auto verdict = owner::verify_owned_backend(ownership, 5s, server.port(), false);
  EXPECT_FALSE(std::holds_alternative<owner::Adoptable>(verdict));
}

TEST(HostileAnswers, AnAnswerLargerThanAnyBackendDocumentIsCutOff) {
  // A health document the shell would take, padded past the answer limit with white space.
  std::string body = health_document("1");
  body.append(backend_client::kMaxAnswerBytes, ' ');
  testkit::LoopbackServer server([&](const testkit::SeenRequest&) { return testkit::LoopbackServer::answer(200, "OK", body); });

  auto liveness = owner::fetch_liveness(server.port(), 30s);
  ASSERT_TRUE(std::holds_alternative<base::Error>(liveness));
  EXPECT_NE(std::get<base::Error>(liveness).message.find("larger than"), std::string::npos)
      << std::get<base::Error>(liveness).message;
  EXPECT_FALSE(
      preflight::backend::probe_backend_identity(backend_client::ExchangeLimits::within(30s), server.port()).has_value());
}

}  // namespace
}  // namespace rorer_edazuri
