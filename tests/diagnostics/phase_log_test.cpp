// Phase logs on a real folder: line capping, segments and their headers, pruning of old groups,
// refusals of links, safe deletion and the reading back of what the files say.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "app/diagnostics/phase_log.h"
#include "app/diagnostics/state.h"
#include "support/capture_log.h"
#include "support/temp_home.h"

namespace rorer_edazuri::diagnostics::phase_log {
namespace {

using testkit::read_file;
using testkit::write_file;

struct Logs {
  testkit::TempDir dir;
  fs::path folder = dir.path() / "logs";
  std::shared_ptr<DiagnosticsSnapshot> snapshot = [this] {
    auto made = std::make_shared<DiagnosticsSnapshot>();
    made->logs_dir_override = folder;
    return made;
  }();
  SnapshotData copy() { return *snapshot->data.lock(); }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }
};

// The body of a file: what follows its header.
std::string body_of(const fs::path& path) {
  std::string text = read_file(path);
  auto end = text.find("--- log ---\n");
  return end == std::string::npos ? text : text.substr(end + 12);
}

TEST(PhaseLog, LinesAreCutAtCharacterBoundariesAndStayOnePrintableLine) {
  Logs logs;
  auto attempt = state::begin_attempt(*logs.snapshot, "install");
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {std::string(kMaxLineBytes, 'a'), std::string(kMaxLineBytes, 'a')},
      {std::string(kMaxLineBytes + 1, 'b'), std::string(kMaxLineBytes, 'b') + " [line truncated]"},
      // Byte 16,384 falls inside the euro sign: the cut comes before it.
      {std::string(kMaxLineBytes - 1, 'c') + euro, std::string(kMaxLineBytes - 1, 'c') + " [line truncated]"},
      {"one\r\ntwo\r\nthree\r", "one\\r\\ntwo\\r\\nthree"},
  };
  for (const auto& c : cases) append_output(attempt.phase_log, "stdout", c.in);
  std::string body = body_of(logs.copy().install->log_segments.front());
  std::size_t from = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(body.compare(from, 1, "["), 0);
    auto stream_end = body.find("][stdout] ", from);
    ASSERT_NE(stream_end, std::string::npos);
    std::size_t text_at = stream_end + 10;
    EXPECT_EQ(body.substr(text_at, c.out.size() + 1), c.out + "\n") << c.in.substr(0, 20);
    from = text_at + c.out.size() + 1;
  }
  EXPECT_EQ(from, body.size());
}

TEST(PhaseLog, HeadersNameWhatEachSegmentBelongsTo) {
  Logs logs;
  auto repair = state::begin_repair_attempt(*logs.snapshot, "repair-1-2", "install");
  auto session = state::begin_backend_session(*logs.snapshot, 8888, 3);
  auto copy = logs.copy();
  const fs::path repair_file = copy.repair_groups.front().children.front().log_segments.front();
  EXPECT_EQ(repair_file.filename().string(),
            "repair-repair-1-2-install-" + repair.attempt_id + "-s1.log");
  EXPECT_TRUE(repair.attempt_id.starts_with("install-"));
  std::string header = read_file(repair_file);
  EXPECT_TRUE(header.starts_with("# Vozev diagnostics phase log\ndiag_schema=1\nflow=repair\nsegment_index=1\n"))
      << header;
  EXPECT_NE(header.find("\nattempt_id=" + repair.attempt_id + "\nrepair_group_id=repair-1-2\nchild_type=install\n"
                        "--- log ---\n"),
            std::string::npos);
  std::string backend = read_file(copy.backend->log_segments.front());
  EXPECT_NE(backend.find("flow=backend\n"), std::string::npos);
  EXPECT_NE(backend.find("\nattempt_id=" + session.session_id + "\nbackend_session_id=" + session.session_id +
                         "\nbackend_kind=managed\n--- log ---\n"),
            std::string::npos);
  auto mode = fs::status(logs.folder).permissions();
  EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  EXPECT_EQ(fs::status(repair_file).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST(PhaseLog, SegmentsRotateAtTheirLimitAndOnlyTheNewestThreeStay) {
  Logs logs;
  auto attempt = state::begin_attempt(*logs.snapshot, "update");
  const std::string line(kMaxLineBytes, 'x');
  auto segments = [&] { return logs.copy().update->log_segments; };
  while (segments().size() < 2) append_output(attempt.phase_log, "stdout", line);
  const fs::path first = segments()[0];
  const fs::path second = segments()[1];
  EXPECT_LE(fs::file_size(first), kSegmentLimitBytes);
  EXPECT_GT(fs::file_size(first) + body_line(0, "stdout", line).size(), kSegmentLimitBytes);
  std::string head = read_file(second);
  EXPECT_NE(head.find("\nsegment_index=2\n"), std::string::npos);
  EXPECT_NE(head.find("--- log ---\n["), std::string::npos) << "the line that did not fit went to segment 2";
  while (segments().size() < 3 || segments().back().filename().string().find("-s4.log") == std::string::npos) {
    append_output(attempt.phase_log, "stdout", line);
  }
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(segments().size(), 3u);
  EXPECT_EQ(segments().front(), second);
}

// A phase log file as an earlier run left it, with its header and a last-write time of its own.
void plant(const fs::path& folder, const std::string& name, const std::string& flow, const std::string& id,
           std::uint64_t started_at_ms) {
  write_file(folder / name, "# Vozev diagnostics phase log\ndiag_schema=1\nflow=" + flow +
                                "\nsegment_index=1\nstarted_at_ms=" + std::to_string(started_at_ms) +
                                "\nattempt_id=" + id + "\n--- log ---\n[1][meta] earlier run\n");
  // Older groups were written earlier.
  fs::last_write_time(folder / name, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400) +
                                         std::chrono::minutes(started_at_ms));
}

TEST(PhaseLog, OpeningANewLogPrunesTheOldestGroupsOfItsFlowOnly) {
  Logs logs;
  fs::create_directories(logs.folder);
  for (int i = 1; i <= 5; ++i) {
    plant(logs.folder, "install-old" + std::to_string(i) + "-s1.log", "install", "old" + std::to_string(i), 1000 + i);
  }
  for (int i = 1; i <= 6; ++i) {
    plant(logs.folder, "update-old" + std::to_string(i) + "-s1.log", "update", "old" + std::to_string(i), 1000 + i);
  }
  write_file(logs.folder / "notes.txt", "not a phase log");
  state::begin_attempt(*logs.snapshot, "install");  // the sixth group: nothing goes
  EXPECT_TRUE(fs::exists(logs.folder / "install-old1-s1.log"));
  state::begin_attempt(*logs.snapshot, "install");  // the seventh: the oldest goes
  EXPECT_FALSE(fs::exists(logs.folder / "install-old1-s1.log"));
  EXPECT_TRUE(fs::exists(logs.folder / "install-old2-s1.log"));
  for (int i = 1; i <= 6; ++i) EXPECT_TRUE(fs::exists(logs.folder / ("update-old" + std::to_string(i) + "-s1.log")));
  EXPECT_TRUE(fs::exists(logs.folder / "notes.txt"));
}

TEST(PhaseLog, AChildOfARepairKeepsItsGroupWhenItIsAmongTheOldest) {
  Logs logs;
  fs::create_directories(logs.folder);
  auto make = [&](const std::string& group, const std::string& child, std::uint64_t started) {
    write_file(logs.folder / ("repair-" + group + "-" + child + "-" + child + "-1-1-s1.log"),
               "flow=repair\nstarted_at_ms=" + std::to_string(started) + "\nrepair_group_id=" + group +
                   "\n--- log ---\n");
    fs::last_write_time(logs.folder / ("repair-" + group + "-" + child + "-" + child + "-1-1-s1.log"),
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 400) +
                            std::chrono::minutes(started));
  };
  make("repair-mine", "update", 1);  // the oldest of all
  for (int i = 2; i <= 7; ++i) make("repair-g" + std::to_string(i), "update", i);
  state::begin_repair_attempt(*logs.snapshot, "repair-mine", "install");
  EXPECT_TRUE(fs::exists(logs.folder / "repair-repair-mine-update-update-1-1-s1.log"));
  // It counted as one of the oldest two: only the next oldest went with it.
  EXPECT_FALSE(fs::exists(logs.folder / "repair-repair-g2-update-update-1-1-s1.log"));
  EXPECT_TRUE(fs::exists(logs.folder / "repair-repair-g3-update-update-1-1-s1.log"));
}

TEST(PhaseLog, ALinkedLogsFolderOrSegmentDisablesTheLogWithOneWarning) {
  testkit::CapturedLog captured(log::Level::Warn);
  {
    Logs logs;
    testkit::TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), logs.folder);
    auto attempt = state::begin_attempt(*logs.snapshot, "install");
    append_output(attempt.phase_log, "stdout", "a line");
    append_output(attempt.phase_log, "stdout", "another");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_TRUE(logs.copy().install->log_segments.empty());
    EXPECT_TRUE(attempt.phase_log->lock()->failed());
  }
  {
    Logs logs;
    fs::create_directories(logs.folder);
    testkit::TempDir elsewhere;
    auto attempt = state::begin_attempt(*logs.snapshot, "install");
    const fs::path segment = logs.copy().install->log_segments.front();
    // Rotation into a planted link refuses it.
    std::string next = segment.filename().string();
    next.replace(next.size() - 7, 7, "-s2.log");
    fs::create_symlink(elsewhere.path() / "target.log", logs.folder / next);
    const std::string line(kMaxLineBytes, 'y');
    for (int i = 0; i < 400; ++i) append_output(attempt.phase_log, "stdout", line);
    EXPECT_FALSE(fs::exists(elsewhere.path() / "target.log"));
    EXPECT_TRUE(attempt.phase_log->lock()->failed());
  }
  int dir_warnings = 0;
  int link_warnings = 0;
  for (const auto& record : captured.records()) {
    if (record.target != kLogTarget) continue;
    if (record.message == "failed to create diagnostics log dir: refusing diagnostics logs dir symlink") ++dir_warnings;
    if (record.message.starts_with("refusing to write diagnostics phase log through symlink: ")) ++link_warnings;
  }
  EXPECT_EQ(dir_warnings, 1);
  EXPECT_EQ(link_warnings, 1);
}

TEST(PhaseLog, DeletionTouchesOnlyPhaseLogsRightInsideTheFolder) {
  testkit::TempDir dir;
  const fs::path folder = dir.path() / "logs";
  write_file(folder / "install-a-s1.log", "x");
  write_file(folder / "keep.log", "x");
  write_file(dir.path() / "install-b-s1.log", "x");
  write_file(dir.path() / "target-s1.log", "x");
  fs::create_symlink(dir.path() / "target-s1.log", folder / "install-link-s1.log");
  remove_phase_log_file(folder, folder / "keep.log");
  remove_phase_log_file(folder, dir.path() / "install-b-s1.log");
  remove_phase_log_file(folder, folder / "install-link-s1.log");
  remove_phase_log_file(folder, folder / "install-a-s1.log");
  EXPECT_TRUE(fs::exists(folder / "keep.log"));
  EXPECT_TRUE(fs::exists(dir.path() / "install-b-s1.log"));
  EXPECT_TRUE(fs::is_symlink(folder / "install-link-s1.log"));
  EXPECT_FALSE(fs::exists(folder / "install-a-s1.log"));
}

TEST(PhaseLogFiles, MetadataFromHeadersAndNames) {
  struct Case {
    std::string name;
    std::string head;
    std::optional<std::string> label;  // nothing: not reconstructed
    std::uint64_t segment = 1;
    std::uint64_t started = 0;
  };
  const std::vector<Case> cases = {
      {"install-x-s2.log", "flow=install\nsegment_index=+3\nstarted_at_ms=77\nattempt_id=install-9-9\n--- log ---\n",
       "install:install-9-9", 3, 77},
      {"install-a1-s4.log", "", "install:a1", 4, 555},
      {"install-noseg.log", "", std::nullopt},
      {"update-u-s1.log", "flow = update \r\nattempt_id=first\nattempt_id=second\n", "update:second", 1, 555},
      {"backend-b1-s2.log", "flow=backend\n", "backend:b1", 2, 555},
      {"backend-b1-s2.log", "flow=backend\nattempt_id=a\nbackend_session_id=s\n", "backend:s", 2, 555},
      {"repair-repair-5-6-install-install-5-7-s1.log", "", "repair:repair-5-6", 1, 555},
      {"repair-repair-5-6-resume_update-resume_update-8-s2.log", "", "repair:repair-5-6", 2, 555},
      {"repair-g-other-s1.log", "", "repair:g", 1, 555},
      {"repair-nogroup.log", "", std::nullopt},
      // A name that leaves an empty id or group names nothing.
      {"update--s.log", "", std::nullopt},
      {"repair--update-update-1-s1.log", "", std::nullopt},
      {"repair--x-s1.log", "", std::nullopt},
      // Values after the end of the header are not read.
      {"install-h-s1.log", "--- log ---\nattempt_id=late\n", "install:h", 1, 555},
      {"install-bad-s1.log", "segment_index=-1\nstarted_at_ms=abc\n", "install:bad", 1, 555},
      {"install-\xff-s1.log", std::string("flow=install\nattempt_id=\xff\n"), "install:\xEF\xBF\xBD", 1, 555},
  };
  for (const auto& c : cases) {
    auto file = read_phase_log_metadata(fs::path("/logs") / c.name, c.head, 555);
    ASSERT_EQ(file.has_value(), c.label.has_value()) << c.name;
    if (!file) continue;
    EXPECT_EQ(file->label, *c.label) << c.name;
    EXPECT_EQ(file->segment_index, c.segment) << c.name;
    EXPECT_EQ(file->started_at_ms, c.started) << c.name;
    EXPECT_EQ(file->modified_ms, 555u);
  }
}

TEST(PhaseLogFiles, TheFolderIsReadWithoutFollowingLinksOrBlockingOnPipes) {
  testkit::TempDir dir;
  const fs::path folder = dir.path();
  write_file(folder / "install-a-s1.log", "flow=install\nattempt_id=a\n--- log ---\n");
  write_file(folder / "install-nohead.log", "");
  write_file(folder / "other.txt", "flow=install\n");
  fs::create_symlink(folder / "install-a-s1.log", folder / "install-link-s1.log");
  ASSERT_EQ(::mkfifo((folder / "install-fifo-s1.log").c_str(), 0600), 0);
  std::vector<std::string> warnings;
  auto files = reconstruct_phase_logs(folder, warnings);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].label, "install:a");
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "could not reconstruct phase log metadata: " + (folder / "install-fifo-s1.log").string(),
                          "could not reconstruct phase log metadata: " + (folder / "install-nohead.log").string(),
                          "ignored phase log symlink: " + (folder / "install-link-s1.log").string()}));
  std::vector<std::string> missing;
  EXPECT_TRUE(reconstruct_phase_logs(folder / "absent", missing).empty());
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_TRUE(missing[0].starts_with("phase log dir unavailable: "));
}

}  // namespace
}  // namespace rorer_edazuri::diagnostics::phase_log
