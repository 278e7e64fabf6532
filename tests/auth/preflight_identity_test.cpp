/*
 * Checks how a backend's health document is turned into a capability code, and how one verdict is
 * picked from several ports. The same JSON goes through two readers: the preflight one treats an
 * unusable member as if it were absent, while the liveness one refuses the whole document. Both
 * results are then mapped to codes, and the table sets them side by side. Everything here works on
 * strings and plain values, without a server.
 */
#include <gtest/gtest.h>

#include "app/backend/backend_health.h"
#include "app/backend/preflight_backend.h"
#include "base/json.h"
#include "support/capture_log.h"

namespace rorer_edazuri::preflight::backend {
namespace {

// Members without the surrounding braces, so that rows can append more of them and the helpers
// below can close the object.
constexpr const char* kCapable =
    R"("desktop_protocol_version":1,"supports_desktop_auth":true,"desktop_manageability_version":1,)"
    R"("supports_desktop_backend_ownership":true)";

// The parse result is dereferenced unchecked, so the members must form valid JSON. No value means
// that no capability is lacking.
std::optional<std::string> preflight_code(const std::string& members) {
  return capability_error_code(read_backend_identity(*base::parse_json("{" + members + "}")));
}

// "parse error" stands for a document refused as a whole, which keeps it apart from a document
// that was read and found lacking.
std::optional<std::string> liveness_code(const std::string& members) {
  auto liveness = desktop_backend_owner::parse_liveness("{" + members + "}");
  if (!liveness) return "parse error";
  return desktop_backend_owner::liveness_capability_error(*liveness);
}

// The rows also fix the order of the checks: protocol, desktop auth, manageability, ownership. A
// document that lacks several reports the first: with manageability 0 and no ownership member the
// code is about manageability, while with 7 that check passes and ownership is reported.
TEST(BackendIdentity, CapabilityCodesOfBothReadings) {
  struct Case {
    std::string members;
    std::optional<std::string> preflight;
    // Differs from the preflight column for wrong types such as 1.0 or "true", which are parse
    // errors here, and for versions, which this reading lets through: "dev" and "2026.8.3" give no
    // code.
    std::optional<std::string> liveness;
  };
  const std::string capable = kCapable;
  const Case cases[] = {
      {capable, std::nullopt, std::nullopt},
      {R"("desktop_protocol_version":2,"supports_desktop_auth":true,"desktop_manageability_version":1,)"
       R"("supports_desktop_backend_ownership":true)",
       "desktop_protocol_incompatible", "desktop_protocol_incompatible"},
      {R"("desktop_protocol_version":1,"supports_desktop_auth":false,"desktop_auth_stale_reason":"desktop_auth_secret_missing")",
       "desktop_auth_secret_missing", "desktop_auth_unsupported"},
      // The stale reason counts only beside an explicit false.
      {R"("desktop_protocol_version":1,"desktop_auth_stale_reason":"desktop_auth_secret_missing")",
       "desktop_auth_unsupported", "desktop_auth_unsupported"},
      {R"("desktop_protocol_version":1,"supports_desktop_auth":true,"desktop_manageability_version":0)",
       "desktop_manageability_unsupported", "desktop_manageability_unsupported"},
      {R"("desktop_protocol_version":1,"supports_desktop_auth":true,"desktop_manageability_version":7)",
       "desktop_backend_ownership_unsupported", "desktop_backend_ownership_unsupported"},
      {R"("desktop_protocol_version":1.0)", "desktop_protocol_incompatible", "parse error"},
      {R"("desktop_protocol_version":1,"supports_desktop_auth":"true")", "desktop_auth_unsupported", "parse error"},
      {R"("desktop_protocol_version":70000)", "desktop_protocol_incompatible", "parse error"},
      {capable + R"(,"version":"")", std::nullopt, std::nullopt},
      {capable + R"(,"version":"dev")", "desktop_backend_version_invalid", std::nullopt},
      {capable + R"(,"version":"2026.8.3")", "desktop_backend_version_too_old", std::nullopt},
      {capable + R"(,"version":"2026.8.4")", std::nullopt, std::nullopt},
      {capable + R"(,"supports_desktop_auth":true)", "parse error", "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    auto lenient = base::parse_json("{" + c.members + "}");
    // In this column the text is only a marker for the row with a repeated key. preflight_code is
    // not called for it.
    if (c.preflight == std::optional<std::string>("parse error")) {
      // A key given twice: the lenient reader takes the last value, the strict one refuses.
      EXPECT_TRUE(lenient.ok());
    } else {
      EXPECT_EQ(preflight_code(c.members), c.preflight);
    }
    EXPECT_EQ(liveness_code(c.members), c.liveness);
  }
}

// An unknown extra member does no harm, but a hash of the wrong type discards the whole owner, so
// no caller sees a kind without its hash. Outside the owner, members stand alone: a numeric
// studio_root_id reads as absent while the lease flag beside it survives.
TEST(BackendIdentity, OwnerReadsAsAWholeOrNotAtAll) {
  auto owner_of = [](const std::string& json) { return read_backend_identity(*base::parse_json(json)).desktop_owner; };
  auto owner = owner_of(R"({"desktop_owner":{"kind":"tauri","token_sha256":"ab","extra":1}})");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->kind, std::optional<std::string>("tauri"));
  EXPECT_EQ(owner->token_sha256, std::optional<std::string>("ab"));
  EXPECT_FALSE(owner_of(R"({"desktop_owner":null})"));
  EXPECT_FALSE(owner_of(R"({"desktop_owner":{"kind":"tauri","token_sha256":5}})"));
  EXPECT_FALSE(owner_of(R"({"desktop_owner":"tauri"})"));
  auto identity = read_backend_identity(*base::parse_json(R"({"studio_root_id":7,"version":"1","native_path_leases_supported":true})"));
  EXPECT_FALSE(identity.studio_root_id);
  EXPECT_EQ(identity.native_path_leases_supported, std::optional<bool>(true));
}

TEST(BackendPreflightChoice, BlockingWinsAndAmbiguousIsOnlyLogged) {
  testkit::CapturedLog log;
  using K = BackendVerdictKind;
  std::vector<BackendPortVerdict> verdicts = {
      {K::ambiguous, 8888, "ambiguous_root_external_backend_active"},
      {K::attachable, 8889, std::nullopt},
      {K::not_attachable, 8890, "studio_root_id_mismatch"},
      {K::blocking, 8900, "desktop_login_probe_failed"},
      {K::blocking, 8901, "desktop_owned_backend_active"},
  };
  // Two entries block, and the earlier one wins: index 3 with port 8900, not index 4. The
  // attachable entry before them is passed over.
  EXPECT_EQ(choose_verdict(verdicts), verdicts[3]);
  EXPECT_TRUE(log.contains("Desktop preflight: skipping port 8888 (ambiguous_root_external_backend_active)"));
  // Removes both blocking entries and leaves ambiguous, attachable and not attachable, so index 1
  // is the attachable 8889.
  verdicts.erase(verdicts.begin() + 3, verdicts.end());
  EXPECT_EQ(choose_verdict(verdicts), verdicts[1]);
  verdicts.erase(verdicts.begin() + 1);
  // With the attachable entry gone, index 1 is now the not attachable 8890.
  EXPECT_EQ(choose_verdict(verdicts), verdicts[1]);
  verdicts.pop_back();
  // Only the ambiguous entry is left, and it counts as no verdict at all.
  EXPECT_EQ(choose_verdict(verdicts).kind, K::none);
}

}  // namespace
}  // namespace rorer_edazuri::preflight::backend
