// The support report: golden texts for a first run and for a run with everything recorded, the
// budget with its footer, the redaction of the warnings, and the JSON texts of the health fields.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "app/diagnostics/report.h"
#include "diagnostics/report_fixtures.h"
#include "support/temp_home.h"

namespace rorer_edazuri::diagnostics::report {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::write_file;

// Compares with the checked-in text; BRIX_UPDATE_GOLDEN=1 writes it instead, for review.
void expect_golden(const std::string& report, const std::string& name) {
  const fs::path path = fs::path(BRIX_DIAGNOSTICS_GOLDEN_DIR) / name;
  if (std::getenv("BRIX_UPDATE_GOLDEN")) write_file(path, report);
  EXPECT_EQ(report, read_file(path)) << "golden " << name;
}

void set_time(const fs::path& path, std::int64_t unix_ms) {
  auto at = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(unix_ms));
  fs::last_write_time(path, std::chrono::file_clock::from_sys(at));
}

TEST(SupportReport, GoldenFirstRun) {
  testkit::TempHome home;
  expect_golden(build_support_report(fresh_snapshot(), {}, std::nullopt, fixed_context()), "empty_report.txt");
}

AttemptRecord attempt(const std::string& flow, const std::string& id, std::uint64_t started) {
  AttemptRecord record;
  record.flow = flow;
  record.attempt_id = id;
  record.started_at_ms = started;
  return record;
}

TEST(SupportReport, GoldenFullRun) {
  testkit::TempHome home;
  const fs::path studio = home.studio_home();
  write_file(studio / "tauri.log", "12:00:00 [INFO] started\n12:00:01 [WARN] token=abcdefgh12345678 in a url?x\n");
  set_time(studio / "tauri.log", 1'765'000'000'100);
  write_file(studio / "tauri.log.1", "12:00:00 [INFO] older run\r\n");
  set_time(studio / "tauri.log.1", 1'764'000'000'000);
  write_file(studio / "logs" / "server" / "server-1.log", "GET /api/health 200\n");
  set_time(studio / "logs" / "server" / "server-1.log", 1'765'000'000'200);
  const fs::path segment = studio / "logs" / "install-install-1-2-s1.log";
  write_file(segment, "# Vozev diagnostics phase log\nflow=install\n--- log ---\n[1][stdout] Authorization: Bearer "
                      "abcdef123456\n");
  set_time(segment, 1'765'000'000'300);

  SnapshotData snapshot = fresh_snapshot();
  snapshot.install = attempt("install", "install-1-2", 1'765'000'000'001);
  snapshot.install->log_segments = {segment};
  for (int i = 1; i <= 25; ++i) snapshot.install->steps.push("Step " + std::to_string(i));
  snapshot.install->steps.dropped = 3;
  snapshot.install->diag_markers.push("disk_free_gb=12");
  snapshot.install->elevation_packages = {"libgl1", "python3-venv"};
  snapshot.install->ended_at_ms = 1'765'000'000'050;
  snapshot.install->exit_status = "exit status: 1";
  snapshot.install->last_error = "pip failed for user@example.org";
  for (int i = 1; i <= 7; ++i) snapshot.install_history.push_back(attempt("install", "install-0-" + std::to_string(i), i));
  RepairGroupRecord repair;
  repair.repair_group_id = "repair-9-9";
  repair.started_at_ms = 9;
  repair.final_status = "failed";
  repair.children.push_back(attempt("repair", "update-9-10", 10));
  repair.children.back().repair_group_id = "repair-9-9";
  repair.children.back().child_type = "update";
  repair.children.back().diag_markers.push("update_stage=download");
  snapshot.repair_groups.push_back(repair);
  snapshot.backend = BackendSessionRecord{};
  snapshot.backend->backend_kind = "attached_external";
  snapshot.backend->reported_port = 8891;
  snapshot.auth_failure = AuthFailureRecord{"desktop_auth", "The backend refused the desktop secret.", 1'765'000'000'020, 8891};
  PreflightRecord preflight;
  preflight.disposition = "managed_stale";
  preflight.reason = "version_too_old";
  preflight.managed_bin = studio / "vozev_studio" / "bin" / "vozev";
  preflight.managed_bin_exists = true;
  preflight.recorded_at_ms = 1'765'000'000'010;
  preflight.can_auto_repair = true;
  snapshot.last_preflight = preflight;

  FrontendSupportSnapshot frontend;
  frontend.status = "failed";
  frontend.error = "Install failed: see the log\nsecond line";
  frontend.current_step_index = -1;
  frontend.update_progress = base::Json{{"percent", 5}};
  frontend.elevation_packages = std::vector<std::string>{};
  frontend.last_ui_log_lines = std::vector<std::string>{"ui one", "ui two password=hunter2"};
  RuntimeHealthProbe probe{8891, {{"status", "healthy"}, {"version", "3"}, {"chat_only", "<non-scalar>"}},
                           "health json unavailable: bad json"};
  expect_golden(build_support_report(snapshot, frontend, probe, fixed_context()), "full_report.txt");
}

TEST(SupportReport, TheBudgetCutsTheBodyAndKeepsTheFooter) {
  const std::string footer = render_report_footer({"a warning"}, 2);
  std::string fits(kReportBudgetBytes - footer.size(), 'x');
  EXPECT_EQ(fit_report(fits, footer), fits + footer);
  std::string over = fits + "y";
  std::string cut = fit_report(over, footer);
  EXPECT_LE(cut.size(), kReportBudgetBytes);
  EXPECT_TRUE(cut.ends_with(std::string(kTruncationMarker) + footer));
  EXPECT_EQ(cut.size(), kReportBudgetBytes);
  // The room ends inside a three-byte character: the cut comes before it.
  std::string room(kReportBudgetBytes - footer.size() - kTruncationMarker.size() - 1, 'z');
  std::string multibyte = fit_report(room + "\xE2\x82\xAC" + std::string(100, 'q'), footer);
  EXPECT_EQ(multibyte, room + std::string(kTruncationMarker) + footer);
}

TEST(SupportReport, ASecretInAWarningIsReplacedAndCounted) {
  testkit::TempHome home;
  SnapshotData snapshot = fresh_snapshot();
  snapshot.install = attempt("install", "install-1-1", 1);
  snapshot.install->log_segments = {"/nowhere/install-1-1-s1.log?token=Sx9abcdefgh12345"};
  std::string with_secret = build_support_report(snapshot, {}, std::nullopt, fixed_context());
  EXPECT_EQ(with_secret.find("Sx9abcdefgh12345"), std::string::npos);
  auto footer = with_secret.substr(with_secret.find("\n== Collection warnings =="));
  EXPECT_NE(footer.find("?token=<redacted> unavailable: "), std::string::npos) << footer;
  snapshot.install->log_segments = {"/nowhere/install-1-1-s1.log"};
  std::string without = build_support_report(snapshot, {}, std::nullopt, fixed_context());
  auto count = [](const std::string& report) {
    auto at = report.find("redaction_replacements=");
    return std::stoull(report.substr(at + 23));
  };
  // The path stands in the body twice (the summary and the group) and once in the warnings.
  EXPECT_EQ(count(with_secret), count(without) + 3);
}

TEST(SupportReport, WarningsBeyondAHundredAreCounted) {
  std::vector<std::string> warnings;
  for (int i = 1; i <= 101; ++i) warnings.push_back("w" + std::to_string(i));
  std::string footer = render_report_footer(warnings, 0);
  EXPECT_NE(footer.find("- w100\n- omitted 1 additional warnings\n"), std::string::npos);
  EXPECT_EQ(footer.find("- w101"), std::string::npos);
  EXPECT_TRUE(render_report_footer({}, 0).starts_with("\n== Collection warnings ==\nnone\n"));
}

TEST(SupportReport, JsonScalarTexts) {
  EXPECT_EQ(json_scalar_text(nullptr), "null");
  EXPECT_EQ(json_scalar_text(true), "true");
  EXPECT_EQ(json_scalar_text(3), "3");
  EXPECT_EQ(json_scalar_text(-2.5), "-2.5");
  EXPECT_EQ(json_scalar_text("ok"), "ok");
  EXPECT_EQ(json_scalar_text(std::string(300, 'a')), std::string(256, 'a') + " [truncated]");
  EXPECT_EQ(json_scalar_text(base::Json::array()), "<non-scalar>");
  EXPECT_EQ(json_scalar_text(base::Json{{"a", 1}}), "<non-scalar>");
}

}  // namespace
}  // namespace rorer_edazuri::diagnostics::report
