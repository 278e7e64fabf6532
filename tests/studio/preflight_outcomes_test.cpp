// The desktop preflight's vocabulary: the builders that turn the managed status and what was seen
// of running backends into a report, and the report's form on the wire.

#include <gtest/gtest.h>

#include "app/studio/preflight_outcomes.h"
#include "base/json.h"
#include "support/capture_log.h"

namespace rorer_edazuri::preflight {
namespace {

using managed::ManagedCliStatus;
using backend::BackendPortVerdict;
using VK = backend::BackendVerdictKind;
using D = PreflightDisposition;

const std::filesystem::path kBin = "/home/u/.vozev-ai/studio/vozev_studio/bin/vozev";

BackendPortVerdict verdict(VK kind, std::uint16_t port, std::optional<std::string> code) {
  BackendPortVerdict v;
  v.kind = kind;
  v.port = port;
  v.code = std::move(code);
  return v;
}
const BackendPortVerdict kNothingFound = verdict(VK::none, 0, std::nullopt);

std::string wire(const DesktopPreflightReport& report) { return base::dump_json(*encode_report(report)); }

TEST(PreflightOutcomes, FromTheManagedStatusAndTheScan) {
  const struct {
    const char* what;
    ManagedCliStatus status;
    BackendPortVerdict scan;
    std::string expected;
  } cases[] = {
      {"nothing", ManagedCliStatus::missing(), kNothingFound,
       R"({"disposition":"not_installed","reason":null,"port":null,"can_auto_repair":false,"managed_bin":null})"},
      {"ready", ManagedCliStatus::ready(kBin), kNothingFound,
       R"({"disposition":"managed_ready","reason":null,"port":null,"can_auto_repair":false,"managed_bin":")" +
           kBin.string() + "\"}"},
      {"outdated", ManagedCliStatus::stale(kBin, "desktop_backend_version_outdated"), kNothingFound,
       R"({"disposition":"managed_stale","reason":"desktop_backend_version_outdated","port":null,"can_auto_repair":true,"managed_bin":")" +
           kBin.string() + "\"}"},
      {"busy", ManagedCliStatus::stale(kBin, "managed_environment_busy"), kNothingFound,
       R"({"disposition":"managed_stale","reason":"managed_environment_busy","port":null,"can_auto_repair":false,"managed_bin":")" +
           kBin.string() + "\"}"},
      {"path setting", ManagedCliStatus::stale(kBin, "path_setting_unresolvable:HF_HOME"), kNothingFound,
       R"({"disposition":"managed_stale","reason":"path_setting_unresolvable:HF_HOME","port":null,"can_auto_repair":false,"managed_bin":")" +
           kBin.string() + "\"}"},
      {"unavailable", ManagedCliStatus::unavailable("working_directory_unavailable"), kNothingFound,
       R"({"disposition":"managed_stale","reason":"working_directory_unavailable","port":null,"can_auto_repair":false,"managed_bin":null})"},
      {"attachable", ManagedCliStatus::missing(), verdict(VK::attachable, 8890, std::nullopt),
       R"({"disposition":"attached_ready","reason":null,"port":8890,"can_auto_repair":false,"managed_bin":null})"},
      {"blocking", ManagedCliStatus::ready(kBin), verdict(VK::blocking, 8891, "desktop_owned_backend_active"),
       R"({"disposition":"external_conflict","reason":"desktop_owned_backend_active","port":8891,"can_auto_repair":false,"managed_bin":")" +
           kBin.string() + "\"}"},
      {"a stale backend leaves it to the status", ManagedCliStatus::ready(kBin), verdict(VK::not_attachable, 8892, "x"),
       R"({"disposition":"managed_ready","reason":null,"port":null,"can_auto_repair":false,"managed_bin":")" +
           kBin.string() + "\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire(managed_context_outcome(c.status, c.scan)), c.expected) << c.what;
}

TEST(PreflightOutcomes, OwnedBackends) {
  {
    auto ready = managed_blocker_outcome(ManagedCliStatus::ready(kBin), VerifiedOwner{8890, std::nullopt});
    EXPECT_EQ(ready.disposition, D::owned_ready);
    EXPECT_EQ(ready.port, std::optional<std::uint16_t>(8890));
    EXPECT_FALSE(ready.can_auto_repair);
  }
  {
    testkit::CapturedLog log;
    auto blocked = managed_blocker_outcome(ManagedCliStatus::stale(kBin, "working_directory_unavailable"),
                                           VerifiedOwner{8890, "desktop_backend_version_outdated"});
    EXPECT_EQ(blocked.disposition, D::owned_stale);
    EXPECT_EQ(blocked.reason, std::optional<std::string>("working_directory_unavailable"));
    EXPECT_FALSE(blocked.can_auto_repair);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Desktop preflight: stale backend "
                                                       "(desktop_backend_version_outdated) reported as an unusable "
                                                       "managed context"});
  }
  {
    auto missing = managed_blocker_outcome(ManagedCliStatus::missing(), VerifiedOwner{8893, "native_path_leases_unsupported"});
    EXPECT_EQ(missing.disposition, D::owned_stale);
    EXPECT_EQ(missing.reason, std::optional<std::string>("native_path_leases_unsupported"));
    EXPECT_FALSE(missing.managed_bin);
    EXPECT_TRUE(missing.can_auto_repair);
  }
  auto unmanageable = owned_backend_unmanageable_outcome(ManagedCliStatus::ready(kBin), 8894, "studio_root_id_mismatch");
  EXPECT_EQ(unmanageable.reason, std::optional<std::string>("desktop_owned_backend_unmanageable:studio_root_id_mismatch"));
  EXPECT_EQ(unmanageable.disposition, D::external_conflict);
  EXPECT_EQ(unmanageable.managed_bin, std::optional<std::filesystem::path>(kBin));
  EXPECT_EQ(owned_backend_unmanageable_outcome(ManagedCliStatus::ready(kBin), 8894, "").reason,
            std::optional<std::string>("desktop_owned_backend_unmanageable:"));
  auto starting = owned_backend_starting_outcome(ManagedCliStatus::missing(), std::nullopt);
  EXPECT_EQ(wire(starting),
            R"({"disposition":"external_conflict","reason":"desktop_owned_backend_starting","port":null,"can_auto_repair":false,"managed_bin":null})");
}

TEST(PreflightOutcomes, AnExecutablePathThatIsNotUtf8CannotBeSent) {
  auto report = managed_context_outcome(ManagedCliStatus::ready("/home/\xff/vozev"), kNothingFound);
  auto encoded = encode_report(report);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error(), "path contains invalid UTF-8 characters");
}

TEST(PreflightOutcomes, UnusableContextReasons) {
  for (const char* reason : {"working_directory_unavailable", "path_setting_unresolvable", "path_setting_unresolvable:X",
                             "path_setting_unresolvable:"}) {
    EXPECT_TRUE(managed::is_unusable_context_reason(reason)) << reason;
  }
  for (const char* reason : {":working_directory_unavailable", "managed_environment_busy", "", "cli_unusable"}) {
    EXPECT_FALSE(managed::is_unusable_context_reason(reason)) << reason;
  }
}

TEST(PreflightOutcomes, ContextReasons) {
  using process::PathSettingProblem;
  const std::pair<std::string, std::string> cases[] = {
      {"VOZEV_STUDIO_DOCUMENTS_HOME does not expand to one folder", "path_setting_unresolvable:VOZEV_STUDIO_DOCUMENTS_HOME"},
      {"  HF_HOME\tnames a path this machine cannot resolve", "path_setting_unresolvable:HF_HOME"},
      {"HF_HOME", "path_setting_unresolvable:HF_HOME"},
      {"hf_home does not expand to one folder", "path_setting_unresolvable"},
      {"HF-HOME does not expand to one folder", "path_setting_unresolvable"},
      {"", "path_setting_unresolvable"},
  };
  for (const auto& [message, reason] : cases) {
    EXPECT_EQ(managed::managed_context_reason(PathSettingProblem{message}), reason) << message;
  }
  EXPECT_EQ(managed::managed_context_reason(process::WorkingDirectoryProblem{"gone"}), "working_directory_unavailable");
}

TEST(PreflightOutcomes, StatusPrintedForm) {
  EXPECT_EQ(ManagedCliStatus::missing().debug_text(), "Missing");
  EXPECT_EQ(ManagedCliStatus::stale("/a \"b\"", "x").debug_text(), R"(Stale { bin: "/a \"b\"", reason: "x" })");
  EXPECT_EQ(ManagedCliStatus::unavailable("y").pretty_text(), "Unavailable {\n    reason: \"y\",\n}");
}

}  // namespace
}  // namespace rorer_edazuri::preflight
