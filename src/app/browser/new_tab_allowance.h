#pragma once
// How many new tabs a page may open: one for each action of its user in the tab (a click or a key
// press), as browsers give a page one pop-up per user action. The page's further requests in that
// action, and the ones it makes on its own, are refused. The front end hears how many once the
// page has stopped asking for a moment, so that a click whose handler asks sixty times gives one
// notice, not fifty-nine.

#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/time_limit.h"

namespace rorer_edazuri::browser_webview {

// How long a tab's refusals are gathered before the front end hears their count.
inline base::TimeLimit kRefusedTabsGathering{"gathering of refused new tabs", std::chrono::milliseconds(250)};

// One view's allowance. Asked on the main thread; its report is taken on the browser's timer.
class NewTabAllowance {
 public:
  struct Answer {
    bool opens = false;
    // A refusal that no armed report covers yet: the caller arms one, which takes `report()`.
    bool arm_report = false;
  };
  // A new tab asked for in the user's action `user_action` (0: in none).
  Answer ask(std::uint64_t user_action);
  // How many requests the action refused last has had refused so far (a later report of the same
  // action counts them all again); the next refusal arms a report anew.
  std::uint64_t report();

 private:
  std::mutex mutex_;
  std::uint64_t opened_in_ = 0;       // the latest action that opened a tab
  std::uint64_t refused_action_ = 0;  // the action refused last, and its refusals
  std::uint64_t refused_ = 0;
  bool armed_ = false;
};

}  // namespace rorer_edazuri::browser_webview
