/*
 * Decides each new-tab request and counts refusals per action, under one mutex.
 */
#include "app/browser/new_tab_allowance.h"

#include <utility>

namespace rorer_edazuri::browser_webview {

NewTabAllowance::Answer NewTabAllowance::ask(std::uint64_t user_action) {
  std::lock_guard<std::mutex> lock(mutex_);
  // After action 7 opened a tab, 7 again or a late 6 is refused.
  if (user_action != 0 && user_action > opened_in_) {
    opened_in_ = user_action;
    return Answer{true, false};
  }
  if (refused_ == 0 || refused_action_ != user_action) {
    refused_action_ = user_action;
    refused_ = 0;
  }
  ++refused_;
  // Only the refusal that flips armed_ asks for a report.
  return Answer{false, !std::exchange(armed_, true)};
}

std::uint64_t NewTabAllowance::report() {
  std::lock_guard<std::mutex> lock(mutex_);
  armed_ = false;
  return refused_;
}

}  // namespace rorer_edazuri::browser_webview
