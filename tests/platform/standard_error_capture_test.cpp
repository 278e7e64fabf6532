/*
 * Swaps standard error for a file in a temporary folder, then checks which text reaches a
 * capture's handler and which reaches that file. The fixture makes the swap before each test and
 * undoes it afterwards, so the capture under test sees an ordinary descriptor. One test lets the
 * capture end by leaving its scope, the other calls give_back while it is still alive.
 */
#include "platform/standard_error_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/temp_home.h"

namespace rorer_edazuri::platform {
namespace {

void write_text(int fd, const std::string& text) { ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); }

// Standard error is a file here, standing for the terminal; it is put back when the test ends.
class StandardErrorCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy gets a number of 3 or higher, clear of the standard streams, and is closed on exec,
    // so the spawned shell does not inherit it.
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    int terminal = ::open(terminal_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(terminal, 0);
    ::dup2(terminal, STDERR_FILENO);
    ::close(terminal);
  }
  void TearDown() override {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  std::string terminal_path() const { return (dir_.path() / "terminal").string(); }

  testkit::TempDir dir_;
  int saved_ = -1;
};

TEST_F(StandardErrorCaptureTest, WhatThisProcessAndItsChildrenWriteGoesToTheHandlerNotTheTerminal) {
  // The mutex and the lines are declared outside the block because the handler refers to them
  // until the capture is destroyed at its end. After that they are read without the lock.
  std::mutex mutex;
  std::vector<std::string> lines;
  {
    auto capture = StandardErrorCapture::start([&](std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.emplace_back(line);
    });
    ASSERT_TRUE(capture) << capture.error();
    write_text(STDERR_FILENO, "first\nsecond\n");
    // A line over the limit arrives in pieces: kMaxLine characters first, then the remaining 10.
    write_text(STDERR_FILENO, std::string(StandardErrorCapture::kMaxLine + 10, 'x') + "\n");
    Command child("sh");
    child.arg("-c").arg("echo a line of a child >&2; printf 'the last, without a line feed' >&2");
    auto started = spawn(child);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(started->wait());
  }
  write_text(STDERR_FILENO, "back on the terminal\n");
  // A long run of x is shown by its length.
  std::vector<std::string> seen;
  for (const auto& line : lines) {
    seen.push_back(line.find_first_not_of('x') == std::string::npos ? std::to_string(line.size()) + " x" : line);
  }
  const std::vector<std::string> expected = {"first", "second", std::to_string(StandardErrorCapture::kMaxLine) + " x", "10 x",
                                             "a line of a child", "the last, without a line feed"};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(testkit::read_file(terminal_path()), "back on the terminal\n");
}

// A crashing process gives the terminal back before its last words.
TEST_F(StandardErrorCaptureTest, GiveBackReturnsTheTerminalWhileTheCaptureStillRuns) {
  auto capture = StandardErrorCapture::start([](std::string_view) {});
  ASSERT_TRUE(capture) << capture.error();
  (*capture)->give_back();
  // The capture is still in scope here, so only give_back can have restored the file.
  write_text(STDERR_FILENO, "a fatal report\n");
  EXPECT_EQ(testkit::read_file(terminal_path()), "a fatal report\n");
}

}  // namespace
}  // namespace rorer_edazuri::platform
