#include "app/studio/job_process.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/thread.h"
#include "platform/process_family.h"

namespace rorer_edazuri::studio {

void end_job_child(std::optional<platform::Child> child, std::string_view what, std::string_view log_target) {
  if (!child) return;
  log::info(log_target, "Stopping {} process group (pid {})", what, child->pid());
  platform::kill_process_tree(child->pid());
  // The process was killed with its group; collect it so nothing of it stays behind.
  (void)child->wait_for(kJobStopWait.get());
}

namespace {

// Counts the output readers of a job still reading, so the job can wait for them with a limit.
class ReaderLatch {
 public:
  explicit ReaderLatch(int readers) : remaining_(readers) {}

  void done() {
    std::lock_guard<std::mutex> lock(mutex_);
    --remaining_;
    cv_.notify_all();
  }

  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return remaining_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int remaining_;
};

// Starts one reader thread (unnamed, default stack) on `pipe`; the latch counts it down when it
// ends, however it ends. A thread that cannot be started counts as done at once.
void start_reader(const std::shared_ptr<ReaderLatch>& latch, std::string_view log_target,
                  std::function<void(base::UniqueFd)> reader, base::UniqueFd pipe) {
  auto held = std::make_shared<base::UniqueFd>(std::move(pipe));
  auto thread = base::NamedThread::spawn(base::ThreadOptions{}, [latch, reader = std::move(reader), held] {
    struct CountDown {
      ReaderLatch& latch;
      ~CountDown() { latch.done(); }
    } count_down{*latch};
    reader(std::move(*held));
  });
  if (!thread) {
    log::error(log_target, "could not start an output reader: {}", thread.error());
    latch->done();
    return;
  }
  // The latch tells when it is done; the thread holds only shared state.
  thread->detach();
}

void drain_readers(ReaderLatch& latch, std::optional<platform::Child>& ended, const std::vector<platform::PipeId>& pipes,
                   std::string_view what, std::string_view log_target) {
  bool drained = latch.wait_for(kDrainLimit.get());
  if (ended) {
    if (!drained) {
      log::warn(log_target, "The {} ended but its output stayed open for {} ms; ending what still holds it", what,
                kDrainLimit.get().count());
      auto ended_holders = platform::end_pipe_holders(ended->pid(), pipes);
      if (!ended_holders.signalled.empty()) {
        log::info(log_target, "Ended {} process(es) of the {} that held its output: {}", ended_holders.signalled.size(),
                  what, fmt::join(ended_holders.signalled, ", "));
      }
    }
    (void)ended->wait_for(kJobStopWait.get());
  }
  if (!drained && !latch.wait_for(kDrainLimit.get())) {
    log::warn(log_target, "The {}'s output did not end; its readers are left behind", what);
  }
}

}  // namespace

JobWatchEnd run_job_readers(base::UniqueFd out, base::UniqueFd err, JobOutputReaders readers,
                            const std::function<JobWatchEnd()>& watch, std::string_view what,
                            std::string_view log_target) {
  // The pipes are named before the readers take them, so the drain can find what holds them.
  std::vector<platform::PipeId> pipes;
  for (const base::UniqueFd* end : {&out, &err}) {
    if (auto id = platform::pipe_id(*end)) pipes.push_back(*id);
  }
  auto latch = std::make_shared<ReaderLatch>(2);
  start_reader(latch, log_target, std::move(readers.stdout_reader), std::move(out));
  start_reader(latch, log_target, std::move(readers.stderr_reader), std::move(err));
  JobWatchEnd end = watch();
  drain_readers(*latch, end.ended, pipes, what, log_target);
  return end;
}

std::string exit_code_text(std::uint32_t code) {
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

std::int32_t exit_code_of(const platform::ExitStatus& status) {
  if (status.code) return *status.code;
  if (status.signal) return 128 + *status.signal;
  return -1;
}

std::string exit_status_text(const platform::ExitStatus& status) {
  if (status.code) return exit_code_text(static_cast<std::uint32_t>(*status.code));
  if (status.signal) return fmt::format("exit code: {} ({})", 128 + *status.signal, platform::signal_name(*status.signal));
  return status.to_text();
}

}  // namespace rorer_edazuri::studio
