/*
 * Watches each backend from a thread of its own that wakes every tick, compares the shared state
 * with the generation it was started for, and counts failed checks until the backend is declared
 * dead. BackendWatchdogs keeps the threads, while a Watch holds the counters that its one thread
 * uses. A tick reads the state under its lock, probes without it, and looks again before declaring
 * anything. A declaration has a fixed order: the reason goes to the diagnostics, then the backend
 * is stopped or forgotten, then the front end is told.
 */
#include "app/backend/backend_watchdog.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stop_token>

#include "app/backend/backend_stop.h"
#include "app/backend/health_probe.h"
#include "app/backend/owned_backend_verification.h"
#include "base/log.h"
#include "base/thread.h"

namespace rorer_edazuri::backend_watchdog {

using health_probe::HealthProbeOutcome;

// Held by BackendWatchdogs and by each Watch, so the mutex and condition variable a thread sleeps
// on live at least as long as its Watch. The mutex guards both the list and the closing flag.
struct BackendWatchdogs::Shared {
  struct Entry {
    base::NamedThread thread;
    std::stop_source stop;
    // Set by the thread as it leaves its function. An entry with this set can be joined without a
    // long wait.
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mutex;
  // The _any variant is needed because its wait takes a stop token, so a stop request ends the
  // wait without a notify.
  std::condition_variable_any wake;
  std::list<Entry> entries;
  // Never goes back to false: after stop_all no watchdog can start on this object.
  bool closing = false;
};

namespace {

using Clock = std::chrono::steady_clock;

enum class Step { next_tick, exit };

// What a tick reads of the backend state, under its lock.
struct Look {
  std::uint64_t generation = 0;
  std::optional<std::uint16_t> validated_port;
  bool empty = true;
  bool adopted = false;
};

// Copies what a tick needs, so that the state lock is not held during a probe. An empty result
// means the lock was poisoned, and the watchdog then exits without declaring anything.
std::optional<Look> look_at(BackendProcess& state) {
  auto guard = state.data.lock();
  if (guard.was_poisoned()) return std::nullopt;
  Look look;
  look.generation = guard->generation;
  look.validated_port = guard->validated_port;
  look.empty = std::holds_alternative<process::NoBackend>(guard->child);
  look.adopted = std::holds_alternative<process::AdoptedBackend>(guard->child);
  return look;
}

class Watch {
 public:
  Watch(process::BackendContext context, std::uint64_t generation, bool grace_over,
        std::shared_ptr<BackendWatchdogs::Shared> shared)
      : ctx_(std::move(context)), generation_(generation), grace_over_(grace_over), shared_(std::move(shared)) {}

  void run(std::stop_token stop) {
    started_ = Clock::now();
    // A tick sleeps before it checks, so the first look at the backend comes one whole tick after
    // the start.
    while (!stop.stop_requested() && tick(stop) == Step::next_tick) {
    }
    release_watch();
  }

 private:
  // Sleeps one tick; false when the watchdogs are torn down meanwhile.
  bool sleep_tick(const std::stop_token& stop) {
    std::unique_lock lock(shared_->mutex);
    // The predicate never holds, so a spurious wake-up does not shorten the tick: only the
    // time-out or a stop request ends the wait.
    shared_->wake.wait_for(lock, stop, kTick.get(), [] { return false; });
    return !stop.stop_requested();
  }

  Step tick(const std::stop_token& stop) {
    if (!sleep_tick(stop)) return Step::exit;
    // This and the checks below come before the probe, so that a backend stopped on purpose or
    // replaced is not counted as failing.
    if (ctx_.shutdown->load()) {
      log::info(kLogTarget, "Health watchdog: shutdown flag set, exiting");
      return Step::exit;
    }
    auto look = look_at(*ctx_.state);
    if (!look) return Step::exit;
    if (look->generation != generation_) {
      log::info(kLogTarget, "Health watchdog: backend generation changed, exiting");
      return Step::exit;
    }
    if (look->empty) {
      log::info(kLogTarget, "Health watchdog: backend stopped, exiting");
      return Step::exit;
    }
    adopted_ = look->adopted;
    // Either is enough: the flag, set from the start for an adopted backend and later by a healthy
    // probe that is not warming, or the time since run() began. With 15 second ticks and 300
    // seconds of grace, at most 19 ticks fall inside it.
    bool grace_passed = grace_over_ || Clock::now() - started_ >= kStartupGrace.get();
    if (!look->validated_port) return check_missing_port(grace_passed);
    port_ = *look->validated_port;
    return check_health(grace_passed, stop);
  }

  Step check_missing_port(bool grace_passed) {
    if (adopted_) {
      // An adopted backend always had its port; losing it means the state was cleared under us.
      record_reason("adopted_port_missing");
      log::error(kLogTarget, "Health watchdog: adopted backend lost its port, declaring dead");
      process::clear_adopted_backend(*ctx_.state, generation_, std::nullopt, "watchdog adopted port missing");
      declare_crashed("The backend no longer has a port this app knows of.");
      return Step::exit;
    }
    if (!grace_passed) {
      log::info(kLogTarget, "Health watchdog: backend has not reported a validated port yet");
      return Step::next_tick;
    }
    // The count is shared with the health check and goes back to zero only there. With a threshold
    // of three, a port still missing at the third counted tick ends the backend.
    ++failures_;
    log::warn(kLogTarget, "Health watchdog: missing validated port failure {}/{}", failures_, kMissingPortThreshold);
    if (failures_ < kMissingPortThreshold) return Step::next_tick;
    // The reason has to be recorded before the stop: stop_backend marks the session as a requested
    // stop unless it finds one of the watchdog's codes already there.
    record_reason("missing_validated_port");
    log::error(kLogTarget, "Health watchdog: backend never reported a validated port, killing and declaring dead");
    stop_spawned();
    declare_crashed("The backend never said which port it listens on, so it was stopped.");
    return Step::exit;
  }

  Step check_health(bool grace_passed, const std::stop_token& stop) {
    HealthProbeOutcome outcome = probe(kProbeLimit.get(), stop);
    // A probe cut short by the teardown is no verdict on the backend, so its outcome is dropped
    // before it is counted.
    if (stop.stop_requested()) return Step::exit;
    if (outcome.healthy) {
      if (outcome.warming) {
        log::info(kLogTarget,
                  "Health watchdog: backend on port {} is alive but still warming up, holding the startup grace "
                  "period",
                  port_);
      }
      // A backend warming up again (a model reload) gets the grace once more.
      grace_over_ = !outcome.warming;
      last_seen_generating_ = outcome.generating;
      // One healthy answer wipes the count, so only failures in a row can reach a threshold.
      failures_ = 0;
      return Step::next_tick;
    }
    if (!grace_passed) {
      log::info(kLogTarget, "Health watchdog: startup health check failed on port {} before grace period elapsed",
                port_);
      return Step::next_tick;
    }
    // A backend busy generating may not answer its health route in time; it gets more rope.
    bool slow = outcome.timed_out && last_seen_generating_;
    // The threshold is chosen afresh at each failure. Eight time-outs while generating stay below
    // twelve, but if the ninth probe fails without timing out the threshold is three again, and
    // nine failures are past it.
    threshold_ = slow ? kSlowFailureThreshold : kFailureThreshold;
    ++failures_;
    log::warn(kLogTarget, "Health watchdog: failure {}/{} on port {}{}", failures_, threshold_, port_,
              slow ? " (backend last seen generating, probe timed out)" : "");
    // A backend about to be declared dead for time-outs gets one longer probe, thirty seconds
    // instead of ten. A failure of another kind gets none.
    if (outcome.timed_out && failures_ >= threshold_) {
      HealthProbeOutcome last = probe(kLastChanceLimit.get(), stop);
      if (stop.stop_requested()) return Step::exit;
      // Generating together with timed_out is what probe_adopted returns for a backend that
      // answers as healthy but cannot be verified just now.
      if (last.generating && (last.healthy || last.timed_out)) {
        log::warn(kLogTarget,
                  "Health watchdog: backend on port {} answered the last-chance probe and is still generating, not "
                  "declaring it dead",
                  port_);
        // Only a healthy answer says whether the backend is warming, so after a time-out the grace
        // is left as it was.
        if (last.healthy) grace_over_ = !last.warming;
        last_seen_generating_ = true;
        failures_ = 0;
        return Step::next_tick;
      }
    }
    return recheck_and_declare();
  }

  // The probe ran without the lock: the backend may have been stopped or replaced meanwhile, and
  // then nothing may be declared about it.
  Step recheck_and_declare() {
    // The generation is compared as well as the child, because a stopped backend may already have
    // been followed by a new one.
    auto look = look_at(*ctx_.state);
    if (!look) return Step::exit;
    if (look->empty || look->generation != generation_ || ctx_.shutdown->load()) {
      log::info(kLogTarget,
                "Health watchdog: backend changed while the health probe was in flight, exiting without declaring it "
                "dead");
      return Step::exit;
    }
    // Tested after the look at the state, so a backend that has gone ends the watch now and not a
    // tick later, even at the first failure.
    if (failures_ < threshold_) return Step::next_tick;
    record_reason("unresponsive_health_check");
    if (adopted_) {
      // Nothing binds the adopted backend's process id to its port, so its process is left alone.
      log::error(kLogTarget, "Health watchdog: adopted backend unresponsive, clearing state and declaring dead");
      process::clear_adopted_backend(*ctx_.state, generation_, port_, "watchdog health check failures");
      declare_crashed("The backend stopped answering its health checks.");
    } else {
      log::error(kLogTarget, "Health watchdog: backend unresponsive, killing and declaring dead");
      stop_spawned();
      declare_crashed("The backend stopped answering its health checks, so it was stopped.");
    }
    return Step::exit;
  }

  HealthProbeOutcome probe(std::chrono::milliseconds limit, const std::stop_token& stop) {
    // For a spawned backend the health answer alone decides; ownership is checked again only for
    // an adopted one.
    if (!adopted_) return health_probe::probe_backend_health(limit, port_, stop).folded();
    return probe_adopted(limit, stop);
  }

  // An adopted backend must also still prove to be ours: a port can change hands.
  HealthProbeOutcome probe_adopted(std::chrono::milliseconds limit, const std::stop_token& stop) {
    auto snapshot = process::backend_state_snapshot(*ctx_.state);
    // The lock was released after the tick's look, so the state is read again. Unless the same
    // generation is still adopted on the same port, nothing is probed.
    if (!snapshot || !snapshot->has_value() || !(*snapshot)->adopted || (*snapshot)->generation != generation_ ||
        (*snapshot)->port != std::optional<std::uint16_t>(port_)) {
      return HealthProbeOutcome{};
    }
    auto health = health_probe::probe_backend_health(limit, port_, stop);
    if (!health.ok()) return health.folded();
    // Ownership is verified only after the health route has answered, and this step gets the whole
    // limit again, so a check of an adopted backend can take longer than one probe.
    auto verified = desktop_backend_owner::verify_owned_backend((*snapshot)->ownership, limit, port_, false);
    HealthProbeOutcome outcome;
    if (std::holds_alternative<desktop_backend_owner::Adoptable>(verified)) {
      outcome.healthy = true;
      outcome.warming = health.outcome->warming;
      outcome.generating = health.outcome->generating;
      outcome.answered = true;
      return outcome;
    }
    auto* not_found = std::get_if<desktop_backend_owner::NotFound>(&verified);
    // A mismatch is a definite answer that the port now belongs to another owner. It is not marked
    // as a time-out, so it earns neither the higher threshold nor the last-chance probe.
    if (not_found != nullptr && not_found->reason == "owned_backend_owner_mismatch") {
      outcome.answered = true;
      return outcome;
    }
    // Healthy but not provably ours counts like a time-out: it may be ours, too busy to prove it.
    outcome.generating = health.outcome->generating;
    outcome.timed_out = health.outcome->healthy;
    return outcome;
  }

  void record_reason(std::string_view code) {
    if (ctx_.diagnostics) diagnostics::state::record_backend_terminal_reason(*ctx_.diagnostics, generation_, code);
  }

  void stop_spawned() {
    // The flag is raised first, and stop_backend leaves it set if the stop succeeds.
    auto stopped = process::stop_backend(*ctx_.state, *ctx_.shutdown, ctx_.diagnostics.get(), true);
    // The crash is declared either way; a stop that failed is said first, so the log shows what
    // may still be running when the front end hears of the crash.
    if (!stopped) log::warn(kLogTarget, "Health watchdog: the stop of the unresponsive backend failed: {}", stopped.error());
  }

  // The front end shows the reason beside the backend's last error line.
  void declare_crashed(std::string_view reason) {
    ctx_.state->app_reach.use(ctx_.app, [reason](host::AppHandle& app) {
      app.emit("server-crashed", base::Json(std::string(reason)));
    });
  }

  // Whatever ended the watch: a watchdog of the current generation gives up its claim on it.
  void release_watch() {
    auto guard = ctx_.state->data.lock();
    // A newer backend may have its own claim by now, and that must survive the end of this older
    // watchdog; so the claim is cleared only when it carries this generation.
    if (guard->generation == generation_ && guard->health_watchdog_generation == generation_) {
      guard->health_watchdog_generation.reset();
    }
  }

  process::BackendContext ctx_;
  std::uint64_t generation_;
  bool grace_over_;
  std::shared_ptr<BackendWatchdogs::Shared> shared_;
  Clock::time_point started_;
  bool last_seen_generating_ = false;
  std::uint32_t failures_ = 0;
  std::uint32_t threshold_ = kFailureThreshold;
  std::uint16_t port_ = 0;
  bool adopted_ = false;
};

// Claims the watch of an adopted backend's generation: false when it is not the current adopted
// backend or already has a watchdog.
bool claim_adopted_watch(BackendProcess& state, std::uint64_t generation) {
  auto guard = state.data.lock();
  if (guard.was_poisoned()) return false;
  if (guard->generation != generation || !std::holds_alternative<process::AdoptedBackend>(guard->child)) return false;
  // The test and the claim happen under one lock, so two starts for the same generation cannot
  // both succeed. A claim left by an older generation is overwritten.
  if (guard->health_watchdog_generation == generation) return false;
  guard->health_watchdog_generation = generation;
  return true;
}

// Gives the claim back when the thread could not be started; once a thread runs,
// Watch::release_watch does this.
void release_adopted_watch(BackendProcess& state, std::uint64_t generation) {
  auto guard = state.data.lock();
  if (guard->health_watchdog_generation == generation) guard->health_watchdog_generation.reset();
}

}  // namespace

BackendWatchdogs::BackendWatchdogs() : shared_(std::make_shared<Shared>()) {}

BackendWatchdogs::~BackendWatchdogs() { stop_all(); }

// The entries are moved out under the mutex but joined without it: a sleeping watchdog must take
// that mutex again to leave its wait, so a join while holding it would deadlock.
void BackendWatchdogs::stop_all() {
  std::list<Shared::Entry> ending;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
    ending.swap(shared_->entries);
  }
  // All are asked before the first join, so the waits overlap and the slowest thread sets the
  // total time.
  for (auto& entry : ending) entry.stop.request_stop();
  for (auto& entry : ending) entry.thread.join();
}

bool BackendWatchdogs::start(const process::BackendContext& context, std::uint64_t generation, WatchedBackend kind) {
  if (!context.state || !context.shutdown) return false;
  std::list<Shared::Entry> finished;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closing) return false;
    // Claimed after the closing test, so that a refused start leaves no claim behind. The state
    // lock is taken here while shared_->mutex is held; code taking the two in the opposite order
    // could deadlock.
    if (kind == WatchedBackend::adopted && !claim_adopted_watch(*context.state, generation)) return false;
    // Watchdogs that have ended are collected here, so that the list holds only running ones.
    for (auto it = shared_->entries.begin(); it != shared_->entries.end();) {
      // Taken before the splice, which moves the node into the other list, where stepping on from
      // it would walk the wrong entries.
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), shared_->entries, it);
      it = next;
    }
    Shared::Entry entry;
    entry.done = std::make_shared<std::atomic<bool>>(false);
    auto watch = std::make_shared<Watch>(context, generation, kind == WatchedBackend::adopted, shared_);
    auto thread = base::NamedThread::spawn(
        "backend-watchdog", [watch, done = entry.done, stop = entry.stop.get_token()] {
          // The destructor sets the flag on whichever way the function is left, so an ended thread
          // does not go on counting as running.
          struct MarkDone {
            std::atomic<bool>& flag;
            ~MarkDone() { flag.store(true); }
          } mark{*done};
          watch->run(stop);
        });
    if (!thread) {
      log::error(kLogTarget, "The backend watchdog could not start: {}", thread.error());
      // Without this the generation would still count as watched, and each later start for it
      // would be refused.
      if (kind == WatchedBackend::adopted) release_adopted_watch(*context.state, generation);
      return false;
    }
    entry.thread = std::move(*thread);
    // The mutex has been held since the closing test, so stop_all either comes first and refuses
    // this start, or comes later and finds the entry.
    shared_->entries.push_back(std::move(entry));
  }
  // Joined after the mutex is released, so that a thread still on its way out does not hold up
  // others that need the list.
  for (auto& entry : finished) entry.thread.join();
  return true;
}

std::size_t BackendWatchdogs::running() const {
  std::lock_guard lock(shared_->mutex);
  std::size_t count = 0;
  // Ended watchdogs stay in the list until the next start collects them, so the flag is counted
  // and not the length of the list.
  for (const auto& entry : shared_->entries) count += entry.done->load() ? 0 : 1;
  return count;
}

bool start_backend_watchdog(const process::BackendContext& context, std::uint64_t generation, WatchedBackend kind) {
  auto watchdogs = context.app != nullptr ? context.app->try_state<BackendWatchdogs>() : nullptr;
  if (!watchdogs) {
    log::error(kLogTarget, "No backend watchdog can start: the application has no watchdog state");
    return false;
  }
  return watchdogs->start(context, generation, kind);
}

}  // namespace rorer_edazuri::backend_watchdog
