// The log-tails section on real files in a temporary HOME: the byte and line budgets, what is
// shown of the backend's session logs, and the phase-log groups from the snapshot or from disk.

#include <gtest/gtest.h>

#include <chrono>

#include "app/diagnostics/log_tails.h"
#include "app/diagnostics/phase_log.h"
#include "support/temp_home.h"

namespace rorer_edazuri::diagnostics::report {
namespace {

namespace fs = std::filesystem;
using testkit::write_file;

struct Tail {
  std::string text;
  std::vector<std::string> warnings;
};

Tail tail_of(const fs::path& path, std::size_t lines = kLocalLogLines, std::size_t bytes = kLocalLogBytes) {
  Tail tail;
  push_file_tail(tail.text, path, "L", "S", lines, bytes, tail.warnings);
  return tail;
}

// The fenced excerpt of a tail: the lines between the fences.
std::string excerpt(const std::string& text) {
  auto open = text.find("```text\n");
  auto close = text.rfind("```\n");
  return text.substr(open + 8, close - open - 8);
}

TEST(LogTails, TheByteBudgetKeepsWholeLinesAndSaysWhatItCut) {
  testkit::TempDir dir;
  std::string exact(kLocalLogBytes - 1, 'a');
  exact += '\n';
  write_file(dir.path() / "exact.log", exact);
  auto whole = tail_of(dir.path() / "exact.log");
  EXPECT_NE(whole.text.find(" size_bytes=204800 "), std::string::npos);
  EXPECT_NE(whole.text.find(" included_bytes=204800 included_lines=1 truncated=false\n"), std::string::npos);

  // One byte more, and that byte is a line feed: only it goes.
  write_file(dir.path() / "one_more.log", "\n" + exact);
  auto cut = tail_of(dir.path() / "one_more.log");
  EXPECT_NE(cut.text.find(" size_bytes=204801 "), std::string::npos);
  EXPECT_NE(cut.text.find(" included_bytes=204800 included_lines=2 truncated=true\n"), std::string::npos);
  EXPECT_TRUE(excerpt(cut.text).starts_with("[tail truncated to last 204800 bytes]\naaaa"));

  // A partial first line is dropped; without any line feed nothing is left but the marker.
  write_file(dir.path() / "partial.log", "bb" + exact);
  EXPECT_NE(tail_of(dir.path() / "partial.log").text.find(" included_bytes=0 included_lines=1 truncated=true\n"),
            std::string::npos);
  write_file(dir.path() / "no_breaks.log", std::string(kLocalLogBytes + 10, 'c'));
  auto no_breaks = tail_of(dir.path() / "no_breaks.log");
  EXPECT_EQ(excerpt(no_breaks.text), "[tail truncated to last 204800 bytes]\n");
  EXPECT_TRUE(whole.warnings.empty());
}

TEST(LogTails, TheLineBudgetLineCapsAndTextRepair) {
  testkit::TempDir dir;
  std::string many;
  for (int i = 1; i <= 1500; ++i) many += "line " + std::to_string(i) + "\n";
  write_file(dir.path() / "many.log", many);
  auto tail = tail_of(dir.path() / "many.log");
  EXPECT_NE(tail.text.find(" included_lines=1001 truncated=true\n"), std::string::npos);
  EXPECT_TRUE(excerpt(tail.text).starts_with("[tail truncated to last 1000 lines]\nline 501\n"));
  EXPECT_TRUE(excerpt(tail.text).ends_with("line 1500\n"));

  write_file(dir.path() / "mixed.log", "crlf\r\nbad \xff\xfe bytes\r\n" + std::string(20000, 'w') + "\n");
  EXPECT_EQ(excerpt(tail_of(dir.path() / "mixed.log").text),
            "crlf\nbad \xEF\xBF\xBD\xEF\xBF\xBD bytes\n" + std::string(kTailLineBytes, 'w') + " [line truncated]\n");

  write_file(dir.path() / "empty.log", "");
  auto empty = tail_of(dir.path() / "empty.log");
  EXPECT_NE(empty.text.find(" size_bytes=0 "), std::string::npos);
  EXPECT_NE(empty.text.find(" included_bytes=0 included_lines=0 truncated=false\n```text\n\n```\n"), std::string::npos);
}

TEST(LogTails, MissingFilesAndLinksAreUnavailable) {
  testkit::TempDir dir;
  write_file(dir.path() / "real.log", "secret-ish\n");
  fs::create_symlink(dir.path() / "real.log", dir.path() / "link.log");
  auto linked = tail_of(dir.path() / "link.log");
  EXPECT_EQ(linked.text, "file=" + (dir.path() / "link.log").string() + " label=L source=S unavailable=refusing to read symlink\n");
  EXPECT_EQ(linked.warnings, std::vector<std::string>{(dir.path() / "link.log").string() + " unavailable: refusing to read symlink"});
  auto missing = tail_of(dir.path() / "missing.log");
  EXPECT_NE(missing.text.find(" unavailable="), std::string::npos);
  EXPECT_EQ(missing.warnings.size(), 1u);
}

TEST(LogTailsSection, AFreshMachineShowsWhatIsMissing) {
  testkit::TempHome home;
  SnapshotData snapshot;
  std::string body;
  std::vector<std::string> warnings;
  push_log_tails(body, snapshot, warnings);
  const fs::path studio = home.studio_home();
  EXPECT_TRUE(body.starts_with("\n== Log tails ==\nfile=" + (studio / "tauri.log").string()));
  EXPECT_NE(body.find("backend_session_logs=unavailable searched=" + (studio / "logs" / "server").string() + "\n"),
            std::string::npos);
  EXPECT_TRUE(body.ends_with("phase_logs=unavailable\n"));
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with((studio / "tauri.log").string() + " unavailable: "));
  EXPECT_TRUE(warnings[1].starts_with((studio / "tauri.log.1").string() + " unavailable: "));
}

void touch_at(const fs::path& path, int hours_ago) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(hours_ago));
}

TEST(LogTailsSection, TheTwoNewestBackendSessionLogsAreShown) {
  testkit::TempHome home;
  const fs::path server = home.studio_home() / "logs" / "server";
  for (auto [name, age] : {std::pair{"server-a.log", 3}, std::pair{"server-b.log", 1}, std::pair{"server-c.log", 2}}) {
    write_file(server / name, std::string(name) + "\n");
    touch_at(server / name, age);
  }
  write_file(server / "server.log", "not a session log\n");
  fs::create_directories(server / "server-x.log");
  SnapshotData snapshot;
  std::string body;
  std::vector<std::string> warnings;
  push_log_tails(body, snapshot, warnings);
  auto b = body.find("label=server-b.log source=backend-session-log");
  auto c = body.find("label=server-c.log source=backend-session-log");
  EXPECT_NE(b, std::string::npos);
  EXPECT_NE(c, std::string::npos);
  EXPECT_LT(b, c);
  EXPECT_EQ(body.find("server-a.log"), std::string::npos);
  EXPECT_EQ(body.find("not a session log"), std::string::npos);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "ignored non-regular backend session log: " + (server / "server-x.log").string()),
            warnings.end());
}

TEST(LogTailsSection, ALiveGroupHidesOnlyItsOwnFlowOnDisk) {
  testkit::TempHome home;
  const fs::path logs = home.studio_home() / "logs";
  auto plant = [&](const std::string& name, const std::string& flow, const std::string& id, int started, int segment) {
    write_file(logs / name, "flow=" + flow + "\nsegment_index=" + std::to_string(segment) + "\nstarted_at_ms=" +
                                std::to_string(started) + "\nattempt_id=" + id + "\n--- log ---\n" + name + "\n");
    touch_at(logs / name, 1000);
  };
  plant("install-old-s1.log", "install", "old", 100, 1);
  plant("update-u1-s1.log", "update", "u1", 100, 1);
  plant("update-u2-s2.log", "update", "u2", 200, 2);
  plant("update-u2-s1.log", "update", "u2", 200, 1);
  SnapshotData snapshot;
  AttemptRecord install;
  install.flow = "install";
  install.attempt_id = "install-live";
  install.log_segments = {logs / "install-live-s1.log"};
  write_file(install.log_segments.front(), "live install\n");
  snapshot.install = install;
  std::string body;
  std::vector<std::string> warnings;
  push_log_tails(body, snapshot, warnings);
  EXPECT_NE(body.find("\n-- phase_log_group label=install:install-live source=live-state --\n"), std::string::npos);
  EXPECT_EQ(body.find("install-old-s1.log"), std::string::npos);
  auto group = body.find("\n-- phase_log_group label=update:u2 source=disk-fallback --\n"
                         "note=reconstructed from phase-log headers/filenames\n");
  ASSERT_NE(group, std::string::npos);
  auto s1 = body.find("file=" + (logs / "update-u2-s1.log").string(), group);
  auto s2 = body.find("file=" + (logs / "update-u2-s2.log").string(), group);
  EXPECT_LT(s1, s2);
  EXPECT_EQ(body.find("update-u1-s1.log"), std::string::npos);
}

TEST(LogTailsSection, LiveGroupsFromHistoryRepairsAndBackends) {
  SnapshotData snapshot;
  for (int i = 1; i <= 6; ++i) {
    AttemptRecord earlier;
    earlier.attempt_id = "i" + std::to_string(i);
    if (i != 5) earlier.log_segments = {"/x/i" + std::to_string(i) + ".log"};
    snapshot.install_history.push_back(earlier);
  }
  RepairGroupRecord repair;
  repair.repair_group_id = "r1";
  repair.children.resize(2);
  repair.children[0].log_segments = {"/x/c1.log"};
  repair.children[1].log_segments = {"/x/c2.log"};
  snapshot.repair_groups.push_back(repair);
  snapshot.backend = BackendSessionRecord{};
  snapshot.backend->backend_kind = "attached_external";
  std::vector<std::string> labels;
  for (const auto& group : live_phase_log_groups(snapshot)) labels.push_back(group.label + " " + group.source);
  EXPECT_EQ(labels, (std::vector<std::string>{"install:i3 live-state-history", "install:i4 live-state-history",
                                              "install:i6 live-state-history", "repair:r1 live-state",
                                              "backend:attached_external live-state"}));
  snapshot.backend->backend_kind = "adopted";
  EXPECT_EQ(live_phase_log_groups(snapshot).size(), 4u);
}

}  // namespace
}  // namespace rorer_edazuri::diagnostics::report
