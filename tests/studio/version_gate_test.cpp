// The backend version rules and the stale-reason check of a capability document.

#include <gtest/gtest.h>

#include "app/studio/capability_gate.h"
#include "app/backend/preflight_version.h"
#include "support/capture_log.h"
#include "support/temp_home.h"

namespace rorer_edazuri::preflight {
namespace {

namespace fs = std::filesystem;
using managed::DesktopCapability;
using version::BackendVersion;
using version::VersionSuffix;
using SK = VersionSuffix::Kind;

BackendVersion v(std::string_view text) {
  auto parsed = version::parse_backend_version(text);
  if (!parsed) throw std::runtime_error("not a version: " + std::string(text));
  return *parsed;
}

TEST(BackendVersionGrammar, ReadsEverySuffixForm) {
  const struct {
    const char* text;
    SK kind;
    std::uint64_t number;
    const char* prerelease;
  } versions[] = {
      {"2026.10.11", SK::release, 0, ""},
      {"2026.10.11+202612110121.brix", SK::build, 0, ""},
      {"2026.10.11-RC.1", SK::prerelease, 0, "rc.1"},
      {"2026.10.11rc2", SK::rc, 2, ""},
      {"2026.10.11.rc2", SK::rc, 2, ""},
      {"2026.10.11rc+2", SK::rc, 2, ""},
      {"2026.10.11rc", SK::rc, 0, ""},
      {"2026.10.11a", SK::alpha, 0, ""},
      {"2026.10.11b3", SK::beta, 3, ""},
      {"2026.10.11.dev4", SK::dev, 4, ""},
      {"2026.10.11.post1", SK::post, 1, ""},
      {" \t2026.9.0 \n", SK::release, 0, ""},
      {"+2026.+10.11", SK::release, 0, ""},
  };
  for (const auto& c : versions) {
    auto parsed = version::parse_backend_version(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->suffix.kind, c.kind) << c.text;
    EXPECT_EQ(parsed->suffix.number, c.number) << c.text;
    EXPECT_EQ(parsed->suffix.text, c.prerelease) << c.text;
  }
  EXPECT_EQ(v("2026.10.11").major, 2026u);
  EXPECT_EQ(v("18446744073709551615.0.1").major, 18446744073709551615ull);
  for (const char* text : {"2026.10", "2026.10.x", "v2026.10.11", "2026.10.11-", "2026.10.11alpha1", "", "   ",
                           "2026", "2026..11", "2026.-1.0", "2026.10.11+", "2026.10.11+a..b", "2026.10.11rc-",
                           "2026.10.11rc+", "2026.10.11.5", "18446744073709551616.0.0", "2026.10.11RC1"}) {
    EXPECT_FALSE(version::parse_backend_version(text)) << '"' << text << '"';
  }
}

TEST(BackendVersionGrammar, OrdersByNumbersThenSuffixRankThenBytes) {
  using version::compare_backend_versions;
  const char* ascending[] = {"1.2.3.dev5", "1.2.3a0", "1.2.3b0", "1.2.3rc0", "1.2.3", "1.2.3.post0", "1.9.0", "1.10.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_TRUE(compare_backend_versions(v(ascending[i]), v(ascending[i + 1])) < 0) << ascending[i];
  }
  // Pre-release texts are compared as bytes, not identifier by identifier.
  EXPECT_TRUE(compare_backend_versions(v("1.2.3-rc.10"), v("1.2.3-rc.9")) < 0);
  EXPECT_TRUE(compare_backend_versions(v("1.2.3-rc"), v("1.2.3-rc.1")) < 0);
  EXPECT_TRUE(compare_backend_versions(v("1.2.3-rc.1"), v("1.2.3rc7")) == 0);
  EXPECT_TRUE(compare_backend_versions(v("1.2.3+any.build"), v("1.2.3")) == 0);
}

TEST(BackendVersionGate, FloorAndExpectedBuild) {
  const struct {
    std::optional<std::string> version;
    std::optional<std::string> floor_reason;
    std::optional<std::string> expected_reason;
  } cases[] = {
      {std::nullopt, "desktop_backend_version_missing", "desktop_backend_version_missing"},
      {"", "desktop_backend_version_missing", "desktop_backend_version_missing"},
      {"   ", "desktop_backend_version_invalid", "desktop_backend_version_invalid"},
      {"latest", "desktop_backend_version_invalid", "desktop_backend_version_invalid"},
      {"2026.8.3", "desktop_backend_version_too_old", "desktop_backend_version_too_old"},
      {"2026.8.4rc1", "desktop_backend_version_too_old", "desktop_backend_version_too_old"},
      {"2026.8.4", std::nullopt, "desktop_backend_version_outdated"},
      {"2026.8.4.post1", std::nullopt, "desktop_backend_version_outdated"},
      {"2026.10.10", std::nullopt, "desktop_backend_version_outdated"},
      {"2026.10.11rc1", std::nullopt, "desktop_backend_version_outdated"},
      {"2026.10.11", std::nullopt, std::nullopt},
      {std::string(version::EXPECTED_BACKEND_BUILD), std::nullopt, std::nullopt},
      {"2026.11.0", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version::backend_version_reason(c.version), c.floor_reason) << c.version.value_or("(none)");
    EXPECT_EQ(version::expected_backend_version_reason(c.version), c.expected_reason) << c.version.value_or("(none)");
  }
}

DesktopCapability current() {
  DesktopCapability c;
  c.desktop_protocol_version = 1;
  c.desktop_manageability_version = 2;
  c.supports_api_only = true;
  c.supports_provision_desktop_auth = true;
  c.supports_desktop_backend_ownership = true;
  c.studio_install_ok = true;
  c.version = std::string(version::EXPECTED_BACKEND_BUILD);
  return c;
}

TEST(CapabilityStaleReason, TestsRunInOrderAndTheFirstFailureNamesTheReason) {
  const fs::path bin = "/nowhere/vozev_studio/bin/vozev";
  const struct {
    const char* what;
    std::function<void(DesktopCapability&)> change;
    std::optional<std::string> reason;
  } cases[] = {
      {"current", [](DesktopCapability&) {}, std::nullopt},
      {"protocol 2 and everything else wrong",
       [](DesktopCapability& c) { c = DesktopCapability{}; c.desktop_protocol_version = 2; },
       "desktop_protocol_incompatible"},
      {"api-only not reported", [](DesktopCapability& c) { c.supports_api_only.reset(); }, "desktop_api_only_unsupported"},
      {"auth with its own reason",
       [](DesktopCapability& c) { c.supports_provision_desktop_auth = false; c.desktop_auth_stale_reason = "tool_too_old"; },
       "tool_too_old"},
      {"auth with an empty reason",
       [](DesktopCapability& c) { c.supports_provision_desktop_auth = false; c.desktop_auth_stale_reason = ""; }, ""},
      {"auth without reason", [](DesktopCapability& c) { c.supports_provision_desktop_auth.reset(); },
       "desktop_auth_unsupported"},
      {"manageability 1", [](DesktopCapability& c) { c.desktop_manageability_version = 1; },
       "desktop_manageability_unsupported"},
      {"manageability 3", [](DesktopCapability& c) { c.desktop_manageability_version = 3; }, std::nullopt},
      {"ownership false", [](DesktopCapability& c) { c.supports_desktop_backend_ownership = false; },
       "desktop_backend_ownership_unsupported"},
      {"install incomplete", [](DesktopCapability& c) { c.studio_install_ok.reset(); }, "studio_install_incomplete"},
      {"install with its reason",
       [](DesktopCapability& c) { c.studio_install_ok = false; c.studio_install_reason = "models_missing"; },
       "models_missing"},
      {"llama false, empty reason", [](DesktopCapability& c) { c.llama_runtime_ok = false; c.llama_runtime_reason = ""; },
       "llama_runtime_incomplete"},
      {"llama false with reason",
       [](DesktopCapability& c) { c.llama_runtime_ok = false; c.llama_runtime_reason = "llama_cuda_missing"; },
       "llama_cuda_missing"},
      {"llama not reported", [](DesktopCapability& c) { c.llama_runtime_ok.reset(); }, std::nullopt},
      {"no version", [](DesktopCapability& c) { c.version.reset(); }, "desktop_backend_version_missing"},
      {"old version", [](DesktopCapability& c) { c.version = "2026.10.10"; }, "desktop_backend_version_outdated"},
  };
  for (const auto& c : cases) {
    DesktopCapability capability = current();
    c.change(capability);
    EXPECT_EQ(managed::capability_stale_reason(bin, capability), c.reason) << c.what;
    EXPECT_EQ(managed::is_capability_current(bin, capability), !c.reason) << c.what;
  }
}

TEST(CapabilityStaleReason, TheFeedCeilingLiftsOnlyOutdated) {
  testkit::TempDir dir;
  const fs::path bin = dir.path() / "vozev_studio" / "bin" / "vozev";
  const fs::path ceiling = dir.path() / "vozev_studio" / managed::kFeedCeilingFile;
  const std::string expected(version::EXPECTED_BACKEND_BUILD);
  const struct {
    const char* installed;
    std::string file;
    std::optional<std::string> reason;
  } cases[] = {
      {"2026.10.9", R"({"requested":")" + expected + R"(","available":"2026.10.9"})", std::nullopt},
      {"2026.10.9", " \n{\"requested\":\"" + expected + "\",\"available\":\"2026.10.9\",\"other\":[1]}\n ", std::nullopt},
      {"2026.10.9", R"({"requested":")" + expected + R"(","available":"2026.10.10"})", "desktop_backend_version_outdated"},
      {"2026.10.9", R"({"requested":"2026.10.11","available":"2026.10.9"})", "desktop_backend_version_outdated"},
      {"2026.10.9", R"({"requested":")" + expected + R"(","available":"2026.10.9"} x)", "desktop_backend_version_outdated"},
      {"2026.10.9", R"({"requested":")" + expected + R"(","requested":")" + expected + R"(","available":"2026.10.9"})",
       "desktop_backend_version_outdated"},
      {"2026.10.9", R"({"requested":")" + expected + R"("})", "desktop_backend_version_outdated"},
      {"2026.10.9", R"({"requested":")" + expected + R"(","available":"soon"})", "desktop_backend_version_outdated"},
      {"2026.7.0", R"({"requested":")" + expected + R"(","available":"2026.7.0"})", "desktop_backend_version_too_old"},
  };
  for (const auto& c : cases) {
    testkit::write_file(ceiling, c.file);
    DesktopCapability capability = current();
    capability.version = c.installed;
    testkit::CapturedLog log;
    EXPECT_EQ(managed::capability_stale_reason(bin, capability), c.reason) << c.file;
    bool lifted = log.contains(std::string("Managed preflight: backend ") + c.installed +
                               " is the newest the package index has; not repairing");
    EXPECT_EQ(lifted, !c.reason) << c.file;
  }
  fs::remove(ceiling);
  DesktopCapability capability = current();
  capability.version = "2026.10.9";
  EXPECT_EQ(managed::capability_stale_reason(bin, capability), "desktop_backend_version_outdated");
}

}  // namespace
}  // namespace rorer_edazuri::preflight
