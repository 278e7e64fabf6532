/*
 * Checks the log from start-up to panic: where the file lies, what each record looks like, what
 * the terminal shows, and how the file rotates or is replaced. Most tests call init_logging on a
 * temporary home, log something and read the file back; the rotation tests drive the writer
 * directly. Info records are gathered and need a flush, a panic or the timer to reach the file,
 * while warnings are written at once. Logging and the panic hook are shared by the whole process,
 * so the fixture resets both after each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "app/main/log_file.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/thread.h"
#include "support/temp_home.h"

using namespace rorer_edazuri;
namespace fs = std::filesystem;

namespace {

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keep panics of these tests off the terminal: the hook under test chains to this one.
    previous_ = base::set_panic_hook([this](const base::PanicInfo&) { ++handed_on_; });
  }
  // The earlier hook is put back last, after the logger is reset. The hook set in SetUp refers to
  // this fixture and must not outlive it.
  void TearDown() override {
    main::reset_logging_for_tests();
    base::set_panic_hook(previous_);
  }
  fs::path log_path() const { return home_.studio_home() / "tauri.log"; }

  testkit::TempHome home_;
  base::PanicHook previous_;
  // Counted on the panicking thread and read only after that thread is joined, so it needs no
  // lock.
  int handed_on_ = 0;
};

// Panics on a separate thread and waits for it to end, so the hook has finished writing when this
// returns. Without a name the thread stays unnamed.
void panic_on_thread(std::optional<std::string> name, const std::string& message) {
  auto thread = base::NamedThread::spawn(base::ThreadOptions{std::move(name), 0}, [message] { base::panic(message); });
  ASSERT_TRUE(thread.ok());
  thread->join();
}

}  // namespace

TEST_F(LogFileTest, FirstRunCreatesTheLogWithTheStartLine) {
  main::init_logging(home_.home());
  log::info(log::kRootTarget, "Vozev desktop app starting");
  log::debug(log::kRootTarget, "debug detail");
  log::trace(log::kRootTarget, "trace detail");
  EXPECT_EQ(main::log_file_path(), log_path());
  // Info records may still be in memory, so without the flush the file could be read too early.
  log::flush();
  std::string text = testkit::read_file(log_path());
  // The pattern must match the whole file, which also proves that the debug and trace records were
  // dropped.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(([01]\d|2[0-3]):[0-5]\d:[0-5]\d \[INFO\] Vozev desktop app starting\n)")))
      << text;
}

TEST_F(LogFileTest, TheTerminalShowsWarningsAndErrorsWhileTheFileKeepsEverything) {
  // Output is captured before logging starts, so nothing written during the start-up is missed.
  testing::internal::CaptureStdout();
  main::init_logging(home_.home());
  log::info(log::kRootTarget, "Setup finished; the shell is running");
  log::warn(log::kRootTarget, "a warning of ours");
  log::error(log::kRootTarget, "an error of ours");
  log::flush();
  const std::string terminal = testing::internal::GetCapturedStdout();
  // The match covers all the output, so an info line on the terminal would fail it.
  EXPECT_TRUE(std::regex_match(terminal, std::regex(R"(\S+ \[WARN\] a warning of ours\n\S+ \[ERROR\] an error of ours\n)")))
      << terminal;
  const std::string file = testkit::read_file(log_path());
  for (const char* line : {"[INFO] Setup finished", "[WARN] a warning of ours", "[ERROR] an error of ours"}) {
    EXPECT_NE(file.find(line), std::string::npos) << line << " in\n" << file;
  }

  // Asked for, the terminal shows everything the file gets.
  main::reset_logging_for_tests();
  // The variable is set between the reset and the second init_logging, so that the new start finds
  // it.
  home_.env().set(main::kTerminalLogVariable, "info");
  testing::internal::CaptureStdout();
  main::init_logging(home_.home());
  log::info(log::kRootTarget, "Setup finished; the shell is running");
  log::flush();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[INFO] Setup finished"), std::string::npos);
}

// What a child printed reaches the log as one printable record: no title, no hidden text, no
// record of its own.
TEST_F(LogFileTest, EveryRecordIsOnePrintableLine) {
  main::init_logging(home_.home());
  // The length of 28 is given because the text contains a zero byte, which would otherwise end it.
  // The literal is split after \x07 because the following "a" would be read as another hex digit.
  log::info(log::kRootTarget, "[install][stdout] {}", std::string("\x1b]0;owned\x07" "a\rb\nERROR forged\0\xff", 28));
  log::flush();
  std::string text = testkit::read_file(log_path());
  // The title sequence is gone, the carriage return and line feed appear as \r and \n in letters,
  // the zero byte as \x00, and the invalid byte as the UTF-8 replacement character.
  EXPECT_TRUE(text.ends_with("] [install][stdout] a\\rb\\nERROR forged\\x00\xEF\xBF\xBD\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(LogFileTest, AnOversizedLogRotatesBeforeTheFirstRecord) {
  testkit::write_file(log_path(), std::string(6'000'000, 'x'));
  testkit::write_file(home_.studio_home() / "tauri.log.1", "old backup");
  main::init_logging(home_.home());
  log::warn("rorer_edazuri::test", "first record");  // a warning is written at once
  // The size shows that the large log has taken the place of the old backup.
  EXPECT_EQ(fs::file_size(home_.studio_home() / "tauri.log.1"), 6'000'000u);
  std::string text = testkit::read_file(log_path());
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d\d:\d\d:\d\d \[WARN\] first record\n)"))) << text;
}

TEST_F(LogFileTest, WriterRotatesAtTheLimitAndKeepsOneBackup) {
  main::RotatingLogWriter writer;
  writer.path = home_.home() / "w.log";
  writer.backup_path = home_.home() / "w.log.1";
  // The limit is checked before a write. Six and six bytes make 12, so "ab" rotates first and
  // starts a new file. Nine more bytes make 11, so "z" rotates again, and the backup then holds
  // "abcdefghijk" while the first twelve bytes are gone.
  writer.max_bytes = 10;
  ASSERT_TRUE(main::open_rotating_log(writer).ok());
  ASSERT_TRUE(main::rotating_log_write(writer, "123456").ok());
  ASSERT_TRUE(main::rotating_log_write(writer, "789012").ok());  // may pass the limit by one write
  ASSERT_TRUE(main::rotating_log_write(writer, "ab").ok());
  ASSERT_TRUE(main::rotating_log_write(writer, "cdefghijk").ok());
  ASSERT_TRUE(main::rotating_log_write(writer, "z").ok());
  EXPECT_EQ(testkit::read_file(writer.backup_path), "abcdefghijk");
  EXPECT_EQ(testkit::read_file(writer.path), "z");
  EXPECT_EQ(writer.written, 1u);
}

TEST_F(LogFileTest, ABackupThatCannotBeReplacedNeverMakesAWriteSpin) {
  main::RotatingLogWriter writer;
  writer.path = home_.home() / "w.log";
  writer.backup_path = home_.home() / "w.log.1";
  // A file cannot be renamed over a folder, so every rotation attempt fails here.
  fs::create_directories(writer.backup_path / "in the way");
  writer.max_bytes = 10;
  ASSERT_TRUE(main::open_rotating_log(writer).ok());
  // These ten bytes reach the limit exactly, which makes the next write try to rotate.
  ASSERT_TRUE(main::rotating_log_write(writer, "0123456789").ok());
  // The rotation fails (a folder holds the backup's place): the record is written all the same,
  // and the file grows until the next try a limit later.
  ASSERT_TRUE(main::rotating_log_write(writer, "abc").ok());
  EXPECT_EQ(testkit::read_file(writer.path), "0123456789abc");
  EXPECT_TRUE(fs::is_directory(writer.backup_path));
}

TEST_F(LogFileTest, ALogFileThatCannotBeAppendedToIsMovedAsideAndANewOneStarted) {
  fs::create_directories(home_.studio_home());
  // A plain open of a pipe for writing waits until someone reads it, so the start must not simply
  // open whatever has the log's name.
  ASSERT_EQ(::mkfifo(log_path().c_str(), 0600), 0);
  auto notes = main::init_logging(home_.home());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find(log_path().string() + ".damaged"), std::string::npos) << notes[0];
  EXPECT_EQ(main::log_file_path(), log_path());
  log::warn(log::kRootTarget, "after the pipe");
  EXPECT_NE(testkit::read_file(log_path()).find("after the pipe"), std::string::npos);
  // Only the type is examined. Opening the pipe to read it could block the test.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(log_path().string() + ".damaged")));
}

TEST_F(LogFileTest, GatheredRecordsReachTheFileBeforeAPanicAndOnTheTimer) {
  main::init_logging(home_.home());
  // There is no flush here, so the panic itself has to push this record out.
  log::info(log::kRootTarget, "before the panic");
  panic_on_thread("worker", "the panic");
  std::string text = testkit::read_file(log_path());
  auto before = text.find("before the panic");
  ASSERT_NE(before, std::string::npos) << text;
  EXPECT_LT(before, text.find("the panic\n"));
  // Nothing after this line forces a write, so only the timer can bring the record to the file.
  // The loop looks every 20 milliseconds for up to five seconds, and the check after it reports a
  // record that never came.
  log::info(log::kRootTarget, "quiet afterwards");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (testkit::read_file(log_path()).find("quiet afterwards") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(testkit::read_file(log_path()).find("quiet afterwards"), std::string::npos);
}

TEST_F(LogFileTest, OnlyTheFirstFourPanicsCarryABacktrace) {
  main::init_logging(home_.home());
  // Each thread is joined before the next starts, so the panics are counted in the order of their
  // numbers.
  for (int i = 1; i <= 5; ++i) panic_on_thread("worker", "panic-" + std::to_string(i));
  // The fifth panic loses its backtrace but is still passed to the earlier hook.
  EXPECT_EQ(handed_on_, 5);
  std::string text = testkit::read_file(log_path());
  for (int i = 1; i <= 5; ++i) {
    std::string marker = "panic-" + std::to_string(i) + "\n";
    auto at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << text;
    auto next = text.find("[ERROR]", at);
    // The part looked at runs from the end of the panic's message to the next [ERROR] mark, or to
    // the end of the file for the last panic.
    std::string after = text.substr(at + marker.size(), next == std::string::npos ? std::string::npos : next - at - marker.size());
    bool has_backtrace = after.find("0:") != std::string::npos;
    EXPECT_EQ(has_backtrace, i <= 4) << "panic " << i << ": " << after;
  }
  EXPECT_NE(text.find("[ERROR] thread 'worker' panicked at "), std::string::npos);
}

// A failure's text may quote what it failed on: the credentials go, as in every line the shell
// keeps; the user's own paths stay, as in the rest of the log.
TEST_F(LogFileTest, APanicsCredentialsDoNotReachTheLog) {
  main::init_logging(home_.home());
  panic_on_thread("worker", "request failed: Authorization: Bearer abcdef123456 for " + home_.home().string() +
                                "/x with password=hunter2");
  const std::string text = testkit::read_file(log_path());
  EXPECT_NE(text.find("request failed: Authorization: Bearer <redacted> for " + home_.home().string() +
                      "/x with password=<redacted>"),
            std::string::npos)
      << text;
  // This searches the whole file, so the password may not turn up in another record either.
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

TEST_F(LogFileTest, APanicOnAnUnnamedThreadIsNamedSo) {
  main::init_logging(home_.home());
  panic_on_thread(std::nullopt, "nameless");
  EXPECT_NE(testkit::read_file(log_path()).find("thread '<unnamed>' panicked"), std::string::npos);
}

TEST_F(LogFileTest, AnUnwritableLogFolderLeavesTheTerminalLoggerOnly) {
  // A file where the ".vozev-ai" folder belongs: the log folder cannot be made, even as root.
  testkit::write_file(home_.home() / ".vozev-ai", "not a folder");
  main::init_logging(home_.home());
  log::info(log::kRootTarget, "Vozev desktop app starting");
  // No path means that no file is in use, and callers must be ready for that.
  EXPECT_FALSE(main::log_file_path().has_value());
  panic_on_thread("worker", "still reported");
  // The panic hook is installed and still hands on even when there is no file to write to.
  EXPECT_EQ(handed_on_, 1);
}

TEST_F(LogFileTest, AnExistingCustomStudioHomeHoldsTheLog) {
  fs::path custom = home_.home() / "elsewhere";
  fs::create_directories(custom);
  // The spaces and the line feed around the path must be trimmed, or the folder would not be
  // found.
  testkit::write_file(home_.home() / ".vozev-ai" / "desktop_studio_home", "  " + custom.string() + "\n");
  EXPECT_EQ(main::resolve_log_folder(home_.home()), custom);
  // Once the chosen folder is gone, the setting is passed over and the default folder is used
  // again.
  fs::remove_all(custom);
  EXPECT_EQ(main::resolve_log_folder(home_.home()), home_.studio_home());
}
