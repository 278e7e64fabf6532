// Commands that wait on a webview answer once, from whichever comes first: the completion, the
// deadline on the browser's timer, or the completion callback let go of unanswered.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "app/browser/browser_views.h"
#include "app/browser/deliverer.h"
#include "browser/answer_probe.h"

namespace rorer_edazuri {
namespace {

using base::Json;
namespace bw = browser_webview;

using Completion = std::function<void(int)>;

// A deliverer whose completion answers the number it is given, and which counts its after-hook.
struct Fixture {
  BrowserViews views;
  testkit::AnswerProbe probe;
  std::atomic<int> afters = 0;
  std::shared_ptr<bw::Deliverer> delivery = bw::Deliverer::make(views, probe.responder(), [this] { ++afters; });
  Completion completion =
      delivery->completion<int>([](int n) -> host::CommandResult { return host::reply(n); }, base::err("dropped"));
};

// Waits until the timer ran every task due within `limit` from now: its one thread runs them in
// time order, so a marker due just after them runs last.
void ran_timer_past(BrowserViews& views, const base::TimeLimit& limit) {
  std::promise<void> marker;
  auto ran = marker.get_future();
  views.deadlines->schedule(limit.get() + std::chrono::milliseconds(1), [&marker] { marker.set_value(); });
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(Deliverer, TheCompletionAnswersOnceAndTheDeadlineIsDropped) {
  base::TimeLimit limit{"test deadline", std::chrono::milliseconds(20)};
  Fixture f;
  f.delivery->arm_deadline(limit, base::err("late"));
  f.completion(1);
  f.completion(2);  // a handler called twice: its second outcome is dropped
  EXPECT_EQ(f.probe.wait_text(), "1");
  // The deadline task runs and finds the call answered.
  ran_timer_past(f.views, limit);
  EXPECT_EQ(f.probe.count(), 1u);
  EXPECT_EQ(f.afters.load(), 1);
}

TEST(Deliverer, TheDeadlineAnswersWhenTheOperationDoesNotAndALateCompletionIsDropped) {
  base::TimeLimit limit{"test deadline", std::chrono::milliseconds(20)};
  Fixture f;
  f.delivery->arm_deadline(limit, base::err("page did not answer"));
  EXPECT_EQ(f.probe.wait_text(), "error: page did not answer");
  ran_timer_past(f.views, limit);  // the answer goes out first, then the after-hook runs
  EXPECT_EQ(f.afters.load(), 1);   // the after-hook follows whichever answer came first
  f.completion(7);
  f.completion = nullptr;  // nor does letting go of it answer again
  EXPECT_EQ(f.probe.count(), 1u);
  EXPECT_EQ(f.afters.load(), 1);
}

TEST(Deliverer, ACallbackLetGoOfUnansweredAnswersAtOnce) {
  base::TimeLimit limit{"test deadline", std::chrono::seconds(600)};
  Fixture f;
  f.delivery->arm_deadline(limit, base::err("late"));
  Completion copy = f.completion;
  f.completion = nullptr;  // one copy left: nothing yet
  EXPECT_EQ(f.probe.count(), 0u);
  copy = nullptr;
  // Answered now, not after ten minutes.
  EXPECT_EQ(f.probe.wait_text(std::chrono::milliseconds(0)), "error: dropped");
  EXPECT_EQ(f.afters.load(), 1);
}

TEST(Deliverer, ACompletionBeforeTheDeadlineIsArmedLeavesTheTimerEmpty) {
  Fixture f;
  f.completion(3);
  base::TimeLimit limit{"test deadline", std::chrono::seconds(600)};
  f.delivery->arm_deadline(limit, base::err("late"));
  EXPECT_EQ(f.views.deadlines->pending(), 0u);
  EXPECT_EQ(f.probe.wait_text(), "3");
}

// The deliverer and the timer hold each other weakly: only the operation's completion keeps a
// deliverer, so the views' end takes their timer and its armed deadline along, and no responder is
// kept for a deadline due after the application has gone.
TEST(Deliverer, AnArmedDeadlineKeepsNeitherItsDelivererNorTheTimer) {
  base::TimeLimit limit{"test deadline", std::chrono::seconds(600)};
  auto views = std::make_unique<BrowserViews>();
  testkit::AnswerProbe probe;
  auto delivery = bw::Deliverer::make(*views, probe.responder());
  Completion completion =
      delivery->completion<int>([](int n) -> host::CommandResult { return host::reply(n); }, base::err("dropped"));
  delivery->arm_deadline(limit, base::err("late"));
  const std::weak_ptr<bw::Deliverer> deliverer = delivery;
  const std::weak_ptr<base::DelayedTasks> timer = views->deadlines;
  delivery.reset();

  views.reset();
  EXPECT_TRUE(timer.expired()) << "the armed deadline kept the timer past the views";
  EXPECT_FALSE(deliverer.expired());  // the completion still waits for the view
  EXPECT_EQ(probe.count(), 0u);
  completion = nullptr;
  EXPECT_TRUE(deliverer.expired());
  EXPECT_EQ(probe.wait_text(std::chrono::milliseconds(0)), "error: dropped");
}

}  // namespace
}  // namespace rorer_edazuri
