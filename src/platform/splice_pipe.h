#pragma once
// Moving bytes from one socket to another through a kernel pipe (splice), so that a relay never
// copies them through its own memory. The pipe is the relay's buffer: its capacity bounds how
// much is in flight, as a buffer of that size would. A pipe is made at the kernel's own size; one
// shrunk below it (the kernel does so once the user's pipes pass their share of pipe memory,
// fs.pipe-user-pages-soft) would move the bytes in so many small steps that copying them costs
// less, so such a pipe is refused.

#include <cstddef>
#include <cstdint>

#include "base/result.h"
#include "base/unique_fd.h"

namespace rorer_edazuri::platform {

class SplicePipe {
 public:
  // A pipe that holds at least `capacity` bytes: the kernel's default size, or larger where
  // `capacity` asks for more. An error when the kernel gives less and will not grow it.
  static base::Result<SplicePipe> create(std::size_t capacity);

  // What one move did.
  enum class Step {
    moved,        // `bytes` bytes moved
    would_block,  // the socket has nothing to give, or no room to take, right now
    ended,        // the source socket's stream ended (filling only)
    failed,       // an error; `error` holds the error number
  };
  struct Outcome {
    Step step = Step::failed;
    std::size_t bytes = 0;
    int error = 0;
  };

  // From a non-blocking socket into the pipe, as much as it has room for.
  Outcome fill_from(int socket_fd);
  // From the pipe into a non-blocking socket, as much as it takes.
  Outcome drain_to(int socket_fd);
  // Bytes in the pipe that have not been drained yet.
  std::size_t buffered() const { return buffered_; }
  std::size_t capacity() const { return capacity_; }

 private:
  SplicePipe(base::UniqueFd read_end, base::UniqueFd write_end, std::size_t capacity)
      : read_end_(std::move(read_end)), write_end_(std::move(write_end)), capacity_(capacity) {}
  base::UniqueFd read_end_;
  base::UniqueFd write_end_;
  std::size_t capacity_ = 0;
  std::size_t buffered_ = 0;
};

}  // namespace rorer_edazuri::platform
