#pragma once
// The reading end of a pipe from a child process: reads that a signal never cuts short, with a
// broken pipe taken for the end of the stream, and a bounded read that keeps the child from ever
// blocking on a full pipe.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "platform/process_id.h"

namespace rorer_edazuri::platform {

// A pipe as the system names it; both of its ends name the same pipe.
struct PipeId {
  unsigned long long inode = 0;
  bool operator==(const PipeId&) const = default;
};
// The pipe `end` is an end of; nothing when it is no pipe.
std::optional<PipeId> pipe_id(const base::UniqueFd& end);
// Whether the process holds an end of one of `pipes` open (false when that cannot be seen).
bool holds_pipe(ProcessId pid, const std::vector<PipeId>& pipes);

class PipeReader {
 public:
  explicit PipeReader(base::UniqueFd pipe) : pipe_(std::move(pipe)) {}

  // Waits for bytes and reads at most `size` of them: 0 at the end of the stream; an error (the
  // system's words) when the read fails.
  base::Result<std::size_t> read_some(char* buffer, std::size_t size);
  // Reads and drops everything until the stream ends or fails.
  void drain();
  // Reads until the stream ends (true) or `deadline` passes (false), keeping at most `keep` bytes
  // in `out` and dropping the rest.
  bool read_until(std::chrono::steady_clock::time_point deadline, std::string& out, std::size_t keep);

 private:
  base::UniqueFd pipe_;
};

}  // namespace rorer_edazuri::platform
