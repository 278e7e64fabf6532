// The readers of the installer's and the update's output: what each line sends, records and keeps.

#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "app/backend/output_lines.h"
#include "app/studio/install.h"
#include "app/studio/update_output.h"
#include "diagnostics/key_fixtures.h"
#include "support/capture_log.h"
#include "support/temp_home.h"

namespace rorer_edazuri::install {
namespace {

using Sent = std::vector<std::pair<std::string, base::Json>>;

class OutputReaders : public ::testing::Test {
 protected:
  OutputReaders() {
    diagnostics->logs_dir_override = dir.path();
    readers.emit = [this](std::string_view event, const base::Json& payload) {
      std::lock_guard<std::mutex> lock(mutex);
      sent.emplace_back(std::string(event), payload);
    };
    readers.diagnostics = diagnostics;
    readers.attempt = diagnostics::state::begin_attempt(*diagnostics, "install");
    readers.watchdog = std::make_shared<install_watchdog::InstallWatchdog>(install_watchdog::fresh_watchdog({}));
    readers.failure = std::make_shared<SharedFailureState>();
    readers.install_state = state;
  }
  Sent take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(sent, {});
  }
  diagnostics::AttemptRecord attempt() { return *diagnostics->data.lock()->install; }

  testkit::TempDir dir;
  std::shared_ptr<DiagnosticsSnapshot> diagnostics = std::make_shared<DiagnosticsSnapshot>();
  std::shared_ptr<InstallProcess> state = std::make_shared<InstallProcess>();
  InstallerReaders readers;
  std::mutex mutex;
  Sent sent;
};

TEST_F(OutputReaders, StandardOutputLinesOfAnInstall) {
  struct Case {
    std::string line;
    Sent events;
  };
  const std::vector<Case> cases = {
      {"", {{"install-progress", ""}}},
      {"[TAURI:STEP] Installing packages", {{"install-step", "Installing packages"}, {"install-progress", "[TAURI:STEP] Installing packages"}}},
      {"[TAURI:PROGRESS] 40%", {{"install-progress-detail", "40%"}, {"install-progress", "[TAURI:PROGRESS] 40%"}}},
      {"[TAURI:DIAG] python=3.11", {{"install-progress", "[TAURI:DIAG] python=3.11"}}},
      {"[TAURI:ERROR]    ", {{"install-progress", "[TAURI:ERROR]    "}}},
      {"[TAURI:ERROR_DEFAULT]   ", {}},
      {"[TAURI:ERROR_OUTPUT] failed", {}},
      {"[TAURI:ERROR_CLEAR] t", {}},
      {"[TAURI:OUTPUT_CLEAR] ", {}},
      {"[TAURI:OUTPUT_CLEAR]", {{"install-progress", "[TAURI:OUTPUT_CLEAR]"}}},
      {"[TAURI:DL] model.gguf 10%", {}},
      {"[TAURI:DL] model.gguf", {{"install-progress", "[TAURI:DL] model.gguf"}}},
      {"[TAURI:NEED_SUDO]   libfoo   libbar ", {{"install-progress", "[TAURI:NEED_SUDO]   libfoo   libbar "}}},
  };
  for (const auto& c : cases) {
    handle_stdout_line(readers, c.line);
    EXPECT_EQ(take(), c.events) << c.line;
  }
  EXPECT_EQ(elevation_packages(*state), (std::vector<std::string>{"libfoo", "libbar"}));
  auto record = attempt();
  EXPECT_EQ(record.steps.items, (std::vector<std::string>{"Installing packages"}));
  EXPECT_EQ(record.progress_details.items, (std::vector<std::string>{"40%"}));
  EXPECT_EQ(record.diag_markers.items, (std::vector<std::string>{"python=3.11"}));
  EXPECT_EQ(record.elevation_packages, (std::vector<std::string>{"libfoo", "libbar"}));
  {
    auto failure = readers.failure->lock();
    EXPECT_TRUE(failure->recent_lines().empty()) << "empty lines and marker lines are not recorded";
    EXPECT_TRUE(failure->steps_seen());
    EXPECT_EQ(failure->error(), std::nullopt) << "the error output was cleared by the token";
  }

  handle_stdout_line(readers, "[TAURI:NEED_SUDO] ");
  EXPECT_TRUE(elevation_packages(*state).empty());
}

TEST_F(OutputReaders, AStepOnStandardErrorIsAnOrdinaryLineLoggedAsAWarning) {
  testkit::CapturedLog log(log::Level::Debug);
  handle_stderr_line(readers, "[TAURI:STEP] not a step here");
  handle_stderr_line(readers, "[TAURI:ERROR_OUTPUT] Could not write");
  EXPECT_EQ(take(), (Sent{{"install-progress", "[TAURI:STEP] not a step here"}}));
  EXPECT_TRUE(log.contains(log::Level::Warn, "[install][stderr] [TAURI:STEP] not a step here"));
  EXPECT_TRUE(log.contains(log::Level::Info, "[install][stderr] [TAURI:ERROR_OUTPUT] Could not write"));
  EXPECT_EQ(readers.failure->lock()->error(), "Could not write: [TAURI:STEP] not a step here");
  EXPECT_TRUE(attempt().steps.items.empty());
}

TEST_F(OutputReaders, ARepairSendsRepairProgressOnly) {
  readers.repair = true;
  handle_stdout_line(readers, "[TAURI:STEP] Installing packages");
  handle_stdout_line(readers, "[TAURI:PROGRESS] 40%");
  handle_stdout_line(readers, "plain");
  handle_stderr_line(readers, "warning");
  EXPECT_EQ(take(), (Sent{{"repair-progress", "[TAURI:STEP] Installing packages"},
                          {"repair-progress", "40%"},
                          {"repair-progress", "plain"},
                          {"repair-progress", "warning"}}));
}

TEST_F(OutputReaders, LinesReachTheLogFileRedactedAndTheFrontEndAsRead) {
  testkit::CapturedLog log;
  const std::string line = "fetching https://user:secret@mirror.test/pkg";
  handle_stdout_line(readers, line);
  EXPECT_EQ(take(), (Sent{{"install-progress", line}}));
  EXPECT_TRUE(log.contains("[install][stdout] fetching https://<redacted>@mirror.test/pkg"));
  EXPECT_FALSE(log.contains("secret"));
}

// A private key printed line by line, stdout and stderr lines between its lines: each stream
// remembers that it is inside the key, so no line of it is kept, while the page gets the lines as
// read and the lines around the key stay as they were.
TEST_F(OutputReaders, AKeyPrintedLineByLineIsKeptByNeitherLog) {
  testkit::CapturedLog log;
  for (const auto& form : testkit::key_forms(12)) {
    SCOPED_TRACE(form.name);
    const testkit::KeyWindows windows(form.body, 12);
    handle_stdout_line(readers, "before the key");
    for (const auto& line : form.lines) {
      handle_stdout_line(readers, line);
      handle_stderr_line(readers, "warning: still busy");
    }
    handle_stdout_line(readers, "after the key");
    std::string phase_log;
    for (const auto& path : attempt().log_segments) phase_log += testkit::read_file(path);
    std::string logged;
    for (const auto& message : log.messages()) logged += message + "\n";
    EXPECT_EQ(windows.found_in(phase_log), "") << phase_log;
    EXPECT_EQ(windows.found_in(logged), "");
    EXPECT_NE(phase_log.find("[stdout] after the key\n"), std::string::npos);
    EXPECT_NE(phase_log.find("[stderr] warning: still busy\n"), std::string::npos);
    std::string shown;
    for (const auto& [event, payload] : take()) shown += payload.get<std::string>() + "\n";
    EXPECT_NE(shown.find(form.body.front()), std::string::npos) << "the page shows what the installer printed";
  }
}

// With a batch sink, the lines one read brought go out together, each its own event in order; a
// whole line is never held back while the reader waits for the rest of a partial one.
TEST_F(OutputReaders, ABatchSinkGetsEveryWholeLineOfAReadBeforeTheReaderWaits) {
  std::vector<std::vector<host::EmittedEvent>> batches;
  std::condition_variable arrived;
  readers.emit_batch = [&](std::vector<host::EmittedEvent> events) {
    std::lock_guard<std::mutex> lock(mutex);
    batches.push_back(std::move(events));
    arrived.notify_all();
  };
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string first = "[TAURI:STEP] Fetching\nplain\n[TAURI:ERROR_CLEAR] t\npart";
  ASSERT_EQ(::write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  std::thread reader([&, pipe = base::UniqueFd(fds[0])]() mutable { read_installer_stdout(readers, std::move(pipe)); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return !batches.empty(); }))
        << "the whole lines were held while the reader waited for the rest of the partial one";
    EXPECT_EQ(batches, (std::vector<std::vector<host::EmittedEvent>>{{{"install-step", "Fetching"},
                                                                      {"install-progress", "[TAURI:STEP] Fetching"},
                                                                      {"install-progress", "plain"}}}));
  }
  const std::string rest = "ial\n";
  EXPECT_EQ(::write(fds[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  ::close(fds[1]);
  reader.join();
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(batches.back(), (std::vector<host::EmittedEvent>{{"install-progress", "partial"}}));
  EXPECT_TRUE(take().empty()) << "the single-event sink is not used beside a batch sink";
}

// Feeds `bytes` through a pipe to the installer's standard-output reader.
void read_through_pipe(const InstallerReaders& readers, const std::string& bytes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&bytes, out = base::UniqueFd(fds[1])] {
    (void)!::write(out.get(), bytes.data(), bytes.size());
  });
  read_installer_stdout(readers, base::UniqueFd(fds[0]));
  writer.join();
}

// The protocol reads the first MiB of a line and drops the rest up to the line feed, so a marker
// a MiB into a line is no marker; the page gets 4 KiB of it and the log file 16 KiB, marked as cut.
TEST_F(OutputReaders, ALongLineIsCutAndAMarkerInsideItCountsForNothing) {
  testkit::CapturedLog log;
  const std::string head = "plain start ";
  std::string bytes = head + std::string(process::kMaxLineBytes - head.size(), 'x') + "[TAURI:NEED_SUDO] ghost" +
                      std::string(3 * 1024 * 1024, 'y') + "\n[TAURI:STEP] next\n";
  read_through_pipe(readers, bytes);

  EXPECT_TRUE(elevation_packages(*state).empty()) << "a marker inside a line was taken as one";
  Sent events = take();
  ASSERT_EQ(events.size(), 3u);
  const std::string shown = events[0].second.get<std::string>();
  EXPECT_EQ(shown, head + std::string(kMaxShownLineBytes - head.size(), 'x') + " [line truncated]");
  EXPECT_EQ(events[1], (Sent::value_type{"install-step", "next"}));

  std::optional<std::string> logged;
  for (const auto& message : log.messages()) {
    if (message.starts_with("[install][stdout] plain start")) logged = message;
  }
  ASSERT_TRUE(logged);
  EXPECT_EQ(*logged, "[install][stdout] " + head + std::string(kMaxLoggedLineBytes - head.size(), 'x') + " [line truncated]");
  auto failure = readers.failure->lock();
  ASSERT_EQ(failure->recent_lines().size(), 1u);
  EXPECT_EQ(failure->recent_lines()[0].text.size(), kStoredTextBytes);
}

// Around the limit: a line that fills it exactly is whole; one byte more and it is cut; what
// follows a cut line is read as it was written.
TEST(LongLines, TheCutFallsOnTheLimitAndTheNextLineIsIntact) {
  const std::size_t limit = process::kMaxLineBytes;
  struct Case {
    std::string bytes;
    std::vector<std::size_t> sizes;  // of the lines read, line feeds included
  };
  const std::vector<Case> cases = {
      {std::string(limit, 'a') + "\nb\n", {limit + 1, 2}},
      {std::string(limit + 1, 'a') + "\nb\n", {limit, 2}},
      {std::string(limit + 8192 * 3 + 5, 'a') + "\n\nb", {limit, 1, 1}},
      {std::string(limit + 10, 'a'), {limit}},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&c, out = base::UniqueFd(fds[1])] { (void)!::write(out.get(), c.bytes.data(), c.bytes.size()); });
    process::LineReader reader{base::UniqueFd(fds[0]), process::LongLines::cut};
    std::vector<std::size_t> sizes;
    std::string line, error;
    while (reader.next(line, error) == process::LineReader::Status::Line) sizes.push_back(line.size());
    writer.join();
    EXPECT_EQ(sizes, c.sizes) << c.bytes.size();
  }
}

TEST(UpdateReaders, EveryLineIsSentAndTheLastErrorIsKept) {
  testkit::TempDir dir;
  auto diagnostics = std::make_shared<DiagnosticsSnapshot>();
  diagnostics->logs_dir_override = dir.path();
  Sent sent;
  update::UpdateReaders readers;
  readers.emit = [&](std::string_view event, const base::Json& payload) { sent.emplace_back(std::string(event), payload); };
  readers.event = "update-progress";
  readers.diagnostics = diagnostics;
  readers.attempt = diagnostics::state::begin_attempt(*diagnostics, "update");
  readers.error_slot = std::make_shared<update::UpdateErrorSlot>();
  for (std::string line : {"[TAURI:STEP] Checking", "", "[TAURI:ERROR] Not enough space", "[TAURI:ERROR] Network down",
                           "[TAURI:ERROR]    ", "[TAURI:PROGRESS] 5%"}) {
    update::handle_update_stdout_line(readers, line);
  }
  update::handle_update_stderr_line(readers, "[TAURI:STEP] not a step");
  EXPECT_EQ(sent, (Sent{{"update-progress", "[TAURI:STEP] Checking"},
                        {"update-progress", ""},
                        {"update-progress", "[TAURI:ERROR] Not enough space"},
                        {"update-progress", "[TAURI:ERROR] Network down"},
                        {"update-progress", "[TAURI:ERROR]    "},
                        {"update-progress", "[TAURI:PROGRESS] 5%"},
                        {"update-progress", "[TAURI:STEP] not a step"}}));
  EXPECT_EQ(*readers.error_slot->lock(), "Network down");
  auto record = *diagnostics->data.lock()->update;
  EXPECT_EQ(record.steps.items, (std::vector<std::string>{"Checking"}));
  EXPECT_EQ(record.progress_details.items, (std::vector<std::string>{"5%"}));
}

}  // namespace
}  // namespace rorer_edazuri::install
