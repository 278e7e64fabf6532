/*
 * Relays bytes between sockets through a kernel pipe with splice(), without copying them into this
 * process's memory. fill_from() moves bytes from a socket into the pipe and drain_to() moves them
 * out to another, while buffered_ tracks what is inside and bounds both.
 */
#include "platform/splice_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"

namespace rorer_edazuri::platform {

base::Result<SplicePipe> SplicePipe::create(std::size_t capacity) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::err("A pipe for the relay could not be made: " + base::errno_text(errno) + ".");
  }
  base::UniqueFd read_end(ends[0]);
  base::UniqueFd write_end(ends[1]);
  int size = ::fcntl(write_end.get(), F_GETPIPE_SZ);
  // The pipe is only ever enlarged. The kernel may round up and returns the real size: with 4 KiB
  // pages, asking for 100,000 gives 131,072.
  if (size >= 0 && static_cast<std::size_t>(size) < capacity) {
    size = ::fcntl(write_end.get(), F_SETPIPE_SZ, static_cast<int>(capacity));
  }
  if (size < 0) return base::err("The relay's pipe could not be sized: " + base::errno_text(errno) + ".");
  return SplicePipe(std::move(read_end), std::move(write_end), static_cast<std::size_t>(size));
}

namespace {

SplicePipe::Outcome move_bytes(int from, int to, std::size_t most, bool filling) {
  for (;;) {
    ssize_t n = ::splice(from, nullptr, to, nullptr, most, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) return {SplicePipe::Step::moved, static_cast<std::size_t>(n), 0};
    // While filling, 0 means the socket's peer has finished sending. splice() also returns 0 when
    // asked for 0 bytes, so fill_from() needs room in the pipe.
    if (n == 0) return {filling ? SplicePipe::Step::ended : SplicePipe::Step::would_block, 0, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return {SplicePipe::Step::would_block, 0, 0};
    return {SplicePipe::Step::failed, 0, errno};
  }
}

}  // namespace

SplicePipe::Outcome SplicePipe::fill_from(int socket_fd) {
  auto outcome = move_bytes(socket_fd, write_end_.get(), capacity_ - buffered_, true);
  if (outcome.step == Step::moved) buffered_ += outcome.bytes;
  return outcome;
}

SplicePipe::Outcome SplicePipe::drain_to(int socket_fd) {
  auto outcome = move_bytes(read_end_.get(), socket_fd, buffered_, false);
  if (outcome.step == Step::moved) buffered_ -= outcome.bytes;
  return outcome;
}

}  // namespace rorer_edazuri::platform
