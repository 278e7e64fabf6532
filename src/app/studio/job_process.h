#pragma once
// The installer and the backend update each run as one child at a time; their states say whether
// one runs, whether it was stopped on purpose, and which diagnostics attempt it belongs to. The
// quit flow asks whether a job runs and stops it; the jobs themselves fill these states in.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/diagnostics/state.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/time_limit.h"
#include "platform/pipe_reader.h"
#include "platform/process.h"

namespace rorer_edazuri::studio {

// How long a stop waits for the killed job process to end.
inline base::TimeLimit kJobStopWait{"job stop wait", std::chrono::seconds(10)};
// After a job's child ends, its output readers get this long to read what is left before whatever
// is left of its process family is ended (a grandchild holding the pipes cannot keep a job alive).
inline base::TimeLimit kDrainLimit{"job output drain", std::chrono::seconds(10)};

struct JobData {
  std::optional<platform::Child> child;
  bool stopped_on_purpose = false;
  // The diagnostics attempt of the running job.
  std::optional<diagnostics::AttemptRef> attempt;
};

// True when a child is held; false when the lock is poisoned.
template <class Data>
bool job_running(base::Mutex<Data>& data) {
  auto guard = data.lock();
  if (guard.was_poisoned()) return false;
  return guard->child.has_value();
}

// Sets the stopped-on-purpose mark, takes the child out and ends its process tree; returns once
// the process has ended (or the stop wait passed). A poisoned lock is taken with the warning
// "<label> state mutex poisoned, recovering for cleanup"; never fails.
void end_job_child(std::optional<platform::Child> child, std::string_view what, std::string_view log_target);

template <class Data>
void stop_job(base::Mutex<Data>& data, std::string_view label, std::string_view what, std::string_view log_target) {
  std::optional<platform::Child> child;
  {
    auto guard = data.lock();
    if (guard.was_poisoned()) log::warn(log_target, "{} state mutex poisoned, recovering for cleanup", label);
    guard->stopped_on_purpose = true;
    child = std::move(guard->child);
    guard->child.reset();
  }
  end_job_child(std::move(child), what, log_target);
}

// How a watched job child ended: a failure text, or its own exit (with the stopped-on-purpose mark
// as it stood then, and the child, not yet collected, so its family stays known while the readers
// drain).
struct JobWatchEnd {
  std::optional<std::string> failure;
  std::optional<platform::ExitStatus> exit;
  bool stopped_on_purpose = false;
  std::optional<platform::Child> ended;
};

struct JobWatch {
  std::string_view what;         // "installer", "update": the error text and the log line name it
  std::string_view stopped;      // the failure when a stop took the child out
  std::string_view disappeared;  // the failure when the child went otherwise
  std::string_view log_target;
  std::chrono::milliseconds interval;  // the longest wait between two looks
  // Runs on a poisoned state lock (released by then); its text fails the watch. Without it the
  // state is taken over and used.
  std::function<std::string()> on_poisoned;
  // Runs after each look that found the child still running; a text it answers fails the watch.
  std::function<std::optional<std::string>()> between_polls;
};

// Watches the job's child without collecting it until it ends, a stop takes it out, or the watch
// fails; never blocks on the child's pipes. The child's end wakes the watch at once; between
// looks it waits at most the interval, after which `between_polls` runs.
template <class Data>
JobWatchEnd watch_job_child(base::Mutex<Data>& data, const JobWatch& watch) {
  // Opened while the child is held and not collected, so it names that process for good; a stop
  // that takes the child out ends it, which wakes the watch too.
  std::optional<platform::ExitWatch> exit_watch;
  for (;;) {
    {
      auto guard = data.lock();
      if (guard.was_poisoned() && watch.on_poisoned) {
        guard.unlock();
        return {watch.on_poisoned()};
      }
      if (!guard->child) return {std::string(guard->stopped_on_purpose ? watch.stopped : watch.disappeared)};
      // The exit is looked at without collecting the process, so its id and its group stay ours
      // while the readers drain what is left.
      auto polled = guard->child->wait_for_exit_unreaped(std::chrono::milliseconds(0));
      if (!polled) {
        std::optional<platform::Child> child = std::move(guard->child);
        guard->child.reset();
        guard.unlock();
        end_job_child(std::move(child), watch.what, watch.log_target);
        return {fmt::format("Error waiting for {}: {}", watch.what, polled.error())};
      }
      if (polled->has_value()) {
        JobWatchEnd end;
        end.exit = **polled;
        end.stopped_on_purpose = guard->stopped_on_purpose;
        end.ended = std::move(guard->child);
        guard->child.reset();
        return end;
      }
      if (!exit_watch) exit_watch = guard->child->exit_watch();
    }
    if (watch.between_polls) {
      if (auto failure = watch.between_polls()) return {std::move(*failure)};
    }
    (void)exit_watch->wait_for(watch.interval);
  }
}

// The attempt of the job, copied out (nothing when the lock is poisoned).
template <class Data>
std::optional<diagnostics::AttemptRef> job_attempt(base::Mutex<Data>& data) {
  auto guard = data.lock();
  if (guard.was_poisoned()) return std::nullopt;
  return guard->attempt;
}

// Forgets the job's attempt; a poisoned state is left alone.
template <class Data>
void clear_job_attempt(base::Mutex<Data>& data) {
  auto guard = data.lock();
  if (!guard.was_poisoned()) guard->attempt.reset();
}

// What reads each of a job's two output pipes; each runs on a thread of its own and gets the pipe.
struct JobOutputReaders {
  std::function<void(base::UniqueFd)> stdout_reader;
  std::function<void(base::UniqueFd)> stderr_reader;
};

// Reads a job's output while `watch` waits for the child, then lets the readers drain what is left:
// past the drain limit the members of the ended child's family that still hold the output pipes are
// ended, which closes them, and the child is collected. What the child left running that does not
// hold them (a background service with its output elsewhere) is left alone. The readers may outlive
// the call (a pipe that never closes); they hold only what they were given. Returns what the watch
// saw, its ended child collected.
JobWatchEnd run_job_readers(base::UniqueFd out, base::UniqueFd err, JobOutputReaders readers,
                            const std::function<JobWatchEnd()>& watch, std::string_view what,
                            std::string_view log_target);

// "exit code: 3" (codes with the top bit set in hexadecimal, as Windows status codes are written),
// and for a child ended by a signal the shell's convention: code 128+N, and the signal named.
std::string exit_status_text(const platform::ExitStatus& status);
// The exit code a job reports: the code, or 128+N for signal N.
std::int32_t exit_code_of(const platform::ExitStatus& status);
// The Windows form: "exit code: {code}", in lower-case hexadecimal with 0x when bit 31 is set.
std::string exit_code_text(std::uint32_t code);

}  // namespace rorer_edazuri::studio
