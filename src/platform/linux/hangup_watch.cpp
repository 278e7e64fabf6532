#include "platform/hangup_watch.h"

#include <sys/epoll.h>

#include <array>
#include <cerrno>

#include "base/text.h"

namespace rorer_edazuri::platform {

base::Result<HangupWatch> HangupWatch::open() {
  base::UniqueFd fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!fd) return base::err("The shell could not watch its connections: " + base::errno_text(errno) + ".");
  return HangupWatch(std::move(fd));
}

bool HangupWatch::watch(int socket, std::uint64_t token) {
  // Only the hang-ups (a reset or an error is one too); bytes that arrive are not reported. Once
  // reported, a socket is reported no more.
  epoll_event event{};
  event.events = EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = token;
  return ::epoll_ctl(fd_.get(), EPOLL_CTL_ADD, socket, &event) == 0;
}

void HangupWatch::forget(int socket) { (void)::epoll_ctl(fd_.get(), EPOLL_CTL_DEL, socket, nullptr); }

std::vector<std::uint64_t> HangupWatch::hung_up() {
  std::vector<std::uint64_t> tokens;
  std::array<epoll_event, 64> events{};
  for (;;) {
    int ready = ::epoll_wait(fd_.get(), events.data(), static_cast<int>(events.size()), 0);
    if (ready < 0 && errno == EINTR) continue;
    for (int i = 0; i < ready; ++i) tokens.push_back(events[static_cast<std::size_t>(i)].data.u64);
    if (ready < static_cast<int>(events.size())) return tokens;
  }
}

}  // namespace rorer_edazuri::platform
