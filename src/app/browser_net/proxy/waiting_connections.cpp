/*
 * Ends the task of a waiting connection when the other end of its browser socket hangs up. Each
 * Watch registers its socket with the system's watch under a new token and maps that token to the
 * task's cancellation signal. A single wait on the watch's descriptor serves the whole lane: when
 * it reports, the tokens are turned back into signals, these are emitted, and the wait is armed
 * again while entries remain.
 */
#include "app/browser_net/proxy/waiting_connections.h"

#include <vector>

#include "base/log.h"

namespace rorer_edazuri::browser_proxy {

namespace {
constexpr std::string_view kLogTarget = "rorer_edazuri::browser_proxy";
}  // namespace

std::shared_ptr<WaitingConnections> WaitingConnections::start(asio::io_context& lane) {
  auto watch = platform::HangupWatch::open();
  std::optional<platform::HangupWatch> opened;
  if (watch) {
    opened.emplace(std::move(watch).value());
  } else {
    log::warn(kLogTarget, "browser proxy keeps connections their browser left until their own limits: {}", watch.error());
  }
  return std::shared_ptr<WaitingConnections>(new WaitingConnections(lane, std::move(opened)));
}

WaitingConnections::WaitingConnections(asio::io_context& lane, std::optional<platform::HangupWatch> watch)
    : watch_(std::move(watch)), reported_(lane) {
  asio::error_code error;
  // When the lane cannot wait on the descriptor, the watch is dropped as if it had never opened,
  // and each later Watch does nothing.
  if (watch_ && reported_.assign(watch_->descriptor(), error)) watch_.reset();
}

WaitingConnections::~WaitingConnections() {
  // The watch owns its descriptor; the lane only waited on it.
  if (reported_.is_open()) (void)reported_.release();
}

WaitingConnections::Watch::Watch(WaitingConnections& owner, tcp::socket& browser, asio::cancellation_signal& cut)
    : owner_(owner.shared_from_this()), socket_(browser.native_handle()) {
  if (!owner_->watch_) return;
  // Tokens count up from 1 and are not reused, so 0 can mean unwatched, and a late report cannot
  // hit a newer connection whose socket got the same descriptor number.
  const std::uint64_t token = ++owner_->last_token_;
  if (!owner_->watch_->watch(socket_, token)) return;
  token_ = token;
  owner_->waiting_.emplace(token_, &cut);
  owner_->wait_for_hangups();
}

WaitingConnections::Watch::~Watch() {
  // One whose hang-up was reported is out of the list already.
  if (token_ != 0 && owner_->waiting_.erase(token_) > 0) owner_->watch_->forget(socket_);
}

void WaitingConnections::wait_for_hangups() {
  // One wait at a time is enough. None is armed for an empty list, since its handler holds a
  // reference that would keep this object alive.
  if (listening_ || waiting_.empty()) return;
  listening_ = true;
  reported_.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](const asio::error_code& error) {
    self->listening_ = false;
    if (error) return;
    std::vector<asio::cancellation_signal*> left;
    for (std::uint64_t token : self->watch_->hung_up()) {
      auto found = self->waiting_.find(token);
      if (found == self->waiting_.end()) continue;
      left.push_back(found->second);
      self->waiting_.erase(found);
    }
    // A cut task ends later, on this lane, when it next runs: every signal is still there now.
    for (auto* cut : left) cut->emit(asio::cancellation_type::terminal);
    self->wait_for_hangups();
  });
}

}  // namespace rorer_edazuri::browser_proxy
