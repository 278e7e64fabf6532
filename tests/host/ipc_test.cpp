/*
 * Checks that a call gets one answer: the first to arrive, or an error once the last copy of its
 * Responder is dropped unanswered. Header lookup is checked too.
 */
#include "host/ipc.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace rorer_edazuri::host {
namespace {

TEST(Responder, FirstAnswerWinsAcrossThreads) {
  std::vector<IpcAnswer> answers;
  std::mutex mutex;
  Responder responder("cmd", [&](IpcAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex);
    answers.push_back(std::move(answer));
  });
  std::vector<std::thread> threads;
  // Each thread owns a copy of the responder. Eight resolves race and one reaches the callback;
  // the original still lives, so the late reject is refused by the earlier answer.
  for (int i = 0; i < 8; ++i) threads.emplace_back([responder, i] { responder.resolve(i); });
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(responder.reject("late"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].kind, IpcAnswer::Kind::json);
}

TEST(Responder, DroppedUnansweredCallIsAnsweredWithAnError) {
  std::optional<IpcAnswer> seen;
  {
    Responder responder("start_server", [&](IpcAnswer answer) { seen = std::move(answer); });
    Responder copy = responder;  // copies share the channel: only the last drop answers
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->kind, IpcAnswer::Kind::error);
  EXPECT_EQ(seen->error, "The command start_server ended without an answer.");
}

TEST(IpcHeaders, LookupIgnoresAsciiCase) {
  // Both spellings match the lookup, and the earlier entry wins.
  IpcHeaders headers{{"X-Vozev-Save-Token", "abc"}, {"x-vozev-save-token", "second"}};
  EXPECT_EQ(headers.get("x-vozev-save-token"), "abc");
  EXPECT_FALSE(headers.get("x-vozev-ask"));
}

}  // namespace
}  // namespace rorer_edazuri::host
