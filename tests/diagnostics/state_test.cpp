// The diagnostics snapshot: ids, bounded lists, which record an operation reaches, and how the
// backend record is completed and replaced.

#include <gtest/gtest.h>

#include "app/diagnostics/state.h"
#include "support/temp_home.h"

namespace rorer_edazuri::diagnostics {
namespace {

// A snapshot whose phase logs go to a folder of the test's own.
struct Snapshot {
  testkit::TempDir logs;
  // The initialiser reads logs.path(), so logs has to stay declared above it: members are built in
  // declaration order. They are destroyed in reverse, so this pointer is let go before the folder
  // is.
  std::shared_ptr<DiagnosticsSnapshot> snapshot = [this] {
    auto made = std::make_shared<DiagnosticsSnapshot>();
    made->logs_dir_override = logs.path();
    return made;
  }();
  // Copies the whole record under the lock, which is a temporary and is gone once the call
  // returns. A copy does not follow later changes, so a test calls copy() again after each
  // operation it wants to see.
  SnapshotData copy() { return *snapshot->data.lock(); }
};

TEST(DiagnosticsIds, CountFromOneAndKeepOnlyFileNameCharacters) {
  Snapshot s;
  // The run's own id took the first number.
  EXPECT_TRUE(s.copy().app_session_id.starts_with("app-"));
  EXPECT_TRUE(s.copy().app_session_id.ends_with("-1"));
  std::string first = state::new_attempt_id(*s.snapshot, "install");
  std::string second = state::new_attempt_id(*s.snapshot, "install");
  EXPECT_TRUE(first.ends_with("-2"));
  EXPECT_NE(first, second);
  // The label is cleaned by character, not by byte: the space, the slash and the two-byte é become
  // one underscore each, so "up date/é" gives "up_date__".
  EXPECT_TRUE(state::new_attempt_id(*s.snapshot, "up date/\xC3\xA9").starts_with("up_date__-"));
}

TEST(DiagnosticsText, TruncationKeepsWholeCharacters) {
  std::string exact(kRecordTextBytes, 'a');
  EXPECT_EQ(truncate_text(exact, kRecordTextBytes), exact);
  // The text is 4095 + 3 + 902 = 5000 bytes long. A cut at byte 4096 would leave one byte of the
  // euro sign, so the cut moves back to 4095. The marker is added after the cut and may take the
  // result past the limit.
  std::string text = std::string(4095, 'a') + "\xE2\x82\xAC" + std::string(902, 'b');  // a euro sign over byte 4096
  EXPECT_EQ(truncate_text(text, kRecordTextBytes), std::string(4095, 'a') + " [truncated]");
  EXPECT_EQ(sanitize_file_component("a-b_c.d/e f\xC3\xA9"), "a-b_c.d_e_f_");
}

TEST(DiagnosticsAttempts, ListsKeepTheNewestAndCountWhatTheyDropped) {
  Snapshot s;
  auto attempt = state::begin_attempt(*s.snapshot, "install");
  // Of the 250 steps the list holds 200 and counts 50 as dropped. Steps 1 to 50 are the ones that
  // went, so the front is step 51.
  for (int i = 1; i <= 250; ++i) state::record_step(*s.snapshot, attempt, "step " + std::to_string(i));
  std::vector<std::string> packages;
  for (int i = 0; i < 150; ++i) packages.push_back("pkg" + std::to_string(i));
  state::record_elevation_packages(*s.snapshot, attempt, packages);
  auto install = *s.copy().install;
  EXPECT_EQ(install.steps.items.size(), 200u);
  EXPECT_EQ(install.steps.dropped, 50u);
  EXPECT_EQ(install.steps.items.front(), "step 51");
  EXPECT_EQ(install.elevation_packages.size(), 100u);
  // A second list replaces the first instead of adding to it: the 100 names kept above give way to
  // these three.
  state::record_elevation_packages(*s.snapshot, attempt, {"a", "b", "c"});
  EXPECT_EQ(s.copy().install->elevation_packages, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(DiagnosticsAttempts, ADisplacedAttemptIgnoresItsOldReferenceButKeepsItsLogs) {
  Snapshot s;
  auto first = state::begin_attempt(*s.snapshot, "install");
  auto second = state::begin_attempt(*s.snapshot, "install");
  // Both late calls carry the first attempt's reference while the second is the current install.
  // The record in the history must gain neither a step nor an end time from them.
  state::record_step(*s.snapshot, first, "late step");
  state::finish_attempt(*s.snapshot, first, "exit 1", false, "late error");
  auto copy = s.copy();
  ASSERT_EQ(copy.install_history.size(), 1u);
  const auto& previous = copy.install_history.front();
  EXPECT_EQ(previous.attempt_id, first.attempt_id);
  EXPECT_TRUE(previous.steps.items.empty());
  EXPECT_FALSE(previous.ended_at_ms);
  ASSERT_EQ(previous.log_segments.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(previous.log_segments.front()));
  EXPECT_EQ(copy.install->attempt_id, second.attempt_id);

  // A second update replaces the first whole.
  auto update = state::begin_attempt(*s.snapshot, "update");
  state::begin_attempt(*s.snapshot, "update");
  state::record_step(*s.snapshot, update, "ignored");
  EXPECT_NE(s.copy().update->attempt_id, update.attempt_id);
  EXPECT_TRUE(s.copy().update->steps.items.empty());
}

TEST(DiagnosticsAttempts, FinishKeepsTheFirstEndAndGroupsTheLast) {
  Snapshot s;
  auto attempt = state::begin_attempt(*s.snapshot, "install");
  state::finish_attempt(*s.snapshot, attempt, "exit 0", true, std::nullopt);
  auto ended = s.copy().install->ended_at_ms;
  // This finish brings no exit status and a false intentional stop, and neither wipes what the
  // first finish stored. The error text, by contrast, is taken over.
  state::finish_attempt(*s.snapshot, attempt, std::nullopt, false, "later");
  auto install = *s.copy().install;
  EXPECT_EQ(install.ended_at_ms, ended);
  EXPECT_EQ(install.exit_status, "exit 0");
  EXPECT_TRUE(install.intentional_stop);
  EXPECT_EQ(install.last_error, "later");

  {
    // begin_repair_group works on data that is already locked, so the guard is held for the whole
    // loop. The block ends it before s.copy() takes the same lock.
    auto guard = s.snapshot->data.lock();
    for (int i = 0; i < 200; ++i) state::begin_repair_group(*guard, "repair-" + std::to_string(i));
  }
  state::finish_repair_group(*s.snapshot, "never-begun", "failed", "why");
  // The first finish for the unknown id added a group, 200 + 1 = 201. This one finds that group
  // and rewrites it, so the count stays and the absent error clears "why".
  state::finish_repair_group(*s.snapshot, "never-begun", "canceled", std::nullopt);
  auto groups = s.copy().repair_groups;
  EXPECT_EQ(groups.size(), 201u) << "a finish without a begin goes beyond the bound";
  EXPECT_EQ(groups.back().final_status, "canceled");
  EXPECT_FALSE(groups.back().last_error);
}

TEST(DiagnosticsBackend, ExitReasonsAndWhatAnAttachedBackendReplaces) {
  Snapshot s;
  auto session = state::begin_backend_session(*s.snapshot, 8888, 7);
  state::record_reported_port(*s.snapshot, session.session_id, 8890);
  // The reason is filed under 7, the number given when the session began, while the port and the
  // exit go by session id. It is recorded before the exit, which must not overwrite it with its
  // own general reason.
  state::record_backend_terminal_reason(*s.snapshot, 7, "unresponsive_health_check");
  {
    auto guard = s.snapshot->data.lock();
    state::record_backend_exit(*guard, session.session_id, "exit status: 1", false, std::nullopt);
  }
  auto backend = *s.copy().backend;
  EXPECT_EQ(backend.backend_kind, "managed");
  EXPECT_EQ(backend.requested_port, 8888);
  EXPECT_EQ(backend.reported_port, 8890);
  EXPECT_EQ(backend.terminal_reason, "unresponsive_health_check");
  EXPECT_EQ(backend.exit_status, "exit status: 1");
  ASSERT_EQ(backend.log_segments.size(), 1u);

  // A managed session with an id stays; a failed start (no id) gives way to an attached backend.
  state::mark_backend_attached_external(*s.snapshot, 9000);
  EXPECT_EQ(s.copy().backend->backend_kind, "managed");
  state::record_managed_backend(*s.snapshot, 8888, 8, "spawn_backend", std::string(5000, 'e'));
  auto failed = *s.copy().backend;
  EXPECT_EQ(failed.terminal_reason, "spawn_backend");
  // The 5000-byte error is cut to the limit, and the 12 bytes more are the " [truncated]" marker.
  EXPECT_EQ(failed.last_error->size(), kRecordTextBytes + 12);
  EXPECT_TRUE(failed.ended_at_ms);
  state::mark_backend_attached_external(*s.snapshot, 9000);
  EXPECT_EQ(s.copy().backend->backend_kind, "attached_external");
  EXPECT_EQ(s.copy().backend->reported_port, 9000);

  auto fresh = state::begin_backend_session(*s.snapshot, 8888, 9);
  {
    auto guard = s.snapshot->data.lock();
    // With no exit status and no reason recorded earlier, the exit supplies process_exit itself.
    state::record_backend_exit(*guard, fresh.session_id, std::nullopt, false, std::nullopt);
  }
  EXPECT_EQ(s.copy().backend->terminal_reason, "process_exit");
}

}  // namespace
}  // namespace rorer_edazuri::diagnostics
