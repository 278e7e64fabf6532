/*
 * Keeps a pool of engine processes with one script loaded and runs FindProxyForURL in them. A run
 * takes an engine through take_engine, which reuses an idle one or has start_engine load a new
 * one, and returns it through give_back. While the script runs, the functions from host_functions
 * answer its lookups. One mutex guards the idle list, the running count and the overrun mark; it
 * is free while engines start, load or run. An overrun ends the idle engines and refuses later
 * runs, and a timer task ends engines that stay idle too long.
 */
#include "app/browser_net/pac/pac_script.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/browser_net/pac/pac_limits.h"
#include "app/browser_net/pac/pac_prelude.h"
#include "base/log.h"
#include "platform/machine.h"
#include "platform/script_process.h"

namespace rorer_edazuri::browser_proxy::pac {

namespace {

constexpr std::string_view kLogTarget = "rorer_edazuri::browser_proxy::pac::winhttp";
constexpr std::string_view kFindProxy = "FindProxyForURL";
constexpr std::string_view kStopped = "The proxy configuration script is not run: the browser proxy has stopped.";

// The functions the host defines for scripts: they need the resolver.
const std::vector<std::string> kHostFunctions = {"dnsResolve", "isResolvable", "myIpAddress"};

platform::ScriptProcessLimits engine_limits() {
  platform::ScriptProcessLimits limits;
  limits.engine = base::ScriptLimits{kPacHeapBytes, kPacScriptRunLimit.get()};
  limits.cpu_time = kPacEngineCpuTime;
  limits.address_space_bytes = kPacEngineAddressSpace;
  // An answer is a list of proxies; the script itself is never sent back.
  limits.max_message_bytes = 4 * kPacScriptMaxBytes;
  return limits;
}

std::optional<base::IpAddress> first_v4(const LookupAnswer& addresses) {
  if (!addresses) return std::nullopt;
  for (const auto& address : *addresses) {
    if (address.is_v4()) return address;
  }
  return std::nullopt;
}

// Only these two failures stop the script for good. After another one, such as an error the script
// throws, the next run may try again.
bool hit_a_limit(base::ScriptFailure failure) {
  return failure == base::ScriptFailure::out_of_time || failure == base::ScriptFailure::out_of_memory;
}

}  // namespace

struct PacScript::Engine {
  std::unique_ptr<platform::ScriptProcess> process;
  SteadyClock::time_point idle_since{};
};

PacScript::PacScript(std::string text, PacScriptHost host)
    : text_(std::move(text)), host_(std::move(host)), lookups_(host_.lookup) {}

PacScript::~PacScript() = default;

bool PacScript::overran() const {
  std::lock_guard lock(mutex_);
  return overran_;
}

// An engine counts as running from the moment take_engine reserves it, so one still loading is
// included.
std::size_t PacScript::engines() const {
  std::lock_guard lock(mutex_);
  return idle_.size() + running_;
}

// Call it without holding the mutex, which it locks itself. Engines in a run aren't in the idle
// list; give_back drops them when it sees the mark.
void PacScript::mark_overran() {
  std::vector<std::unique_ptr<Engine>> ended;
  {
    std::lock_guard lock(mutex_);
    if (!overran_) log::info(kLogTarget, "The proxy configuration script ran past its limits and is stopped.");
    overran_ = true;
    ended.swap(idle_);
  }
  // Ended outside the lock: killing and collecting a process takes a moment.
}

// The host functions answer before the run's own limit, so that a script that gets no answer
// still has time to go on with what it has.
platform::ScriptHostCall PacScript::host_functions() {
  return [this](const std::string& name, const std::vector<std::string>& arguments,
                SteadyClock::time_point deadline) -> base::Result<base::Json> {
    const auto latest = deadline - kPacScriptStopGrace.get();
    // The earlier time wins: with 2 seconds left and a function limit of 5, the lookup gets 2.
    auto until = [&](const base::TimeLimit& limit) { return std::min(latest, SteadyClock::now() + limit.get()); };
    if (name == "myIpAddress") {
      auto addresses = lookups_.lookup(platform::host_name(), until(kPacMyIpAddressLimit));
      if (addresses) {
        for (const auto& address : *addresses) {
          if (address.is_v4() && address.bytes()[0] != 127) return base::Json(address.to_string());
        }
      }
      return base::Json("127.0.0.1");
    }
    // A call without a host name is answered like a lookup that found nothing.
    if (arguments.empty()) return name == "isResolvable" ? base::Json(false) : base::Json(nullptr);
    if (name == "isResolvable") {
      auto addresses = lookups_.lookup(arguments[0], until(kPacIsResolvableLimit));
      // An address of either family counts here, while dnsResolve needs IPv4: a host with only an
      // IPv6 address is resolvable, yet dnsResolve gives null for it.
      return base::Json(addresses && !addresses->empty());
    }
    if (name == "dnsResolve") {
      auto address = first_v4(lookups_.lookup(arguments[0], until(kPacDnsResolveLimit)));
      return address ? base::Json(address->to_string()) : base::Json(nullptr);
    }
    return base::err("No such function.");
  };
}

std::unique_ptr<PacScript::Engine> PacScript::start_engine(Run& run) {
  // Held while the engine's process starts, so that the proxy's end knows no engine starts after
  // it: one starting then has started, or failed to, when the end returns.
  auto starting = host_.engine_starts ? host_.engine_starts->enter() : std::nullopt;
  if (host_.engine_starts && !starting) {
    run.answer = base::err(std::string(kStopped));
    return nullptr;
  }
  auto process = platform::ScriptProcess::start(host_.engine_program, engine_limits(), kHostFunctions);
  // The gate is held for the process start alone, so closing it doesn't have to wait for the
  // script to load.
  starting.reset();
  if (!process) {
    log::warn(kLogTarget, "{}", process.error());
    run.answer = base::err(process.error());
    return nullptr;
  }
  auto engine = std::make_unique<Engine>(Engine{std::move(process).value(), {}});
  // The helper functions first, then the script; what it defines stays for the calls.
  const std::string_view steps[] = {pac_prelude(), text_, "typeof FindProxyForURL"};
  base::Json last;
  for (std::string_view source : steps) {
    // Each step gets a fresh deadline, so loading may take up to three times what one run may.
    auto deadline = SteadyClock::now() + kPacScriptRunLimit.get() + kPacScriptStopGrace.get();
    auto outcome = engine->process->evaluate(source, deadline, host_functions());
    if (!outcome.value) {
      run.overran = hit_a_limit(outcome.failure);
      run.answer = base::err(fmt::format("The proxy configuration script failed to load: {}", outcome.value.error()));
      // Returning here destroys the engine, so a half-loaded one never reaches the idle list.
      return nullptr;
    }
    last = std::move(*outcome.value);
  }
  // What remains in `last` is the value of the typeof step, since each step overwrites the one
  // before.
  if (last != base::Json("function")) {
    run.answer = base::err("The proxy configuration script defines no FindProxyForURL.");
    return nullptr;
  }
  return engine;
}

std::unique_ptr<PacScript::Engine> PacScript::take_engine(Run& run) {
  {
    std::lock_guard lock(mutex_);
    if (overran_) {
      run.overran = true;
      run.answer = base::err("The proxy configuration script ran past its limits before.");
      return nullptr;
    }
    if (host_.engine_starts && host_.engine_starts->closed()) {
      run.answer = base::err(std::string(kStopped));
      return nullptr;
    }
    // Counted before the lock is released. The count is taken back below if no engine comes of it,
    // otherwise by give_back, so each engine handed out must be given back once.
    ++running_;
    if (!idle_.empty()) {
      auto engine = std::move(idle_.back());
      idle_.pop_back();
      return engine;
    }
  }
  auto engine = start_engine(run);
  if (!engine) {
    std::lock_guard lock(mutex_);
    --running_;
  }
  // Only a load that hit a limit gets here with the flag set. The lock has to be free by now,
  // because mark_overran takes it.
  if (run.overran) mark_overran();
  return engine;
}

// An engine that isn't kept ends with the parameter, which outlives the lock guard, so the mutex
// is free by then.
void PacScript::give_back(std::unique_ptr<Engine> engine) {
  std::lock_guard lock(mutex_);
  --running_;
  if (overran_ || !engine->process->usable()) return;
  if (host_.engine_starts && host_.engine_starts->closed()) return;
  // Stamped under the lock right before it is appended, which keeps the list ordered from longest
  // to shortest idle. The timer code relies on that order.
  engine->idle_since = SteadyClock::now();
  idle_.push_back(std::move(engine));
  schedule_idle_end();
}

void PacScript::schedule_idle_end() {
  // Runs take the engine given back last, so the first idle one has waited longest.
  if (!host_.timer || idle_end_scheduled_ || idle_.empty()) return;
  idle_end_scheduled_ = true;
  const auto due = idle_.front()->idle_since + kPacIdleEngine.get();
  // Rounded up so that the task doesn't come before the engine is due: 1.2 ms becomes 2 ms. A time
  // already past gives zero.
  const auto delay = std::chrono::ceil<std::chrono::milliseconds>(std::max(due - SteadyClock::now(), SteadyClock::duration::zero()));
  host_.timer->schedule(delay, [weak = weak_from_this()] {
    if (auto script = weak.lock()) script->end_idle_engines();
  });
}

void PacScript::end_idle_engines() {
  std::vector<std::unique_ptr<Engine>> ended;
  {
    std::lock_guard lock(mutex_);
    // Cleared first, or schedule_idle_end below would return at once and the remaining engines
    // would get no task.
    idle_end_scheduled_ = false;
    const auto now = SteadyClock::now();
    // The order of the list makes one cut enough: with idle times of 9, 6 and 2 against a limit of
    // 5, the first two end and the third stays.
    auto fresh = std::find_if(idle_.begin(), idle_.end(),
                              [&](const auto& engine) { return now - engine->idle_since < kPacIdleEngine.get(); });
    ended.assign(std::make_move_iterator(idle_.begin()), std::make_move_iterator(fresh));
    idle_.erase(idle_.begin(), fresh);
    schedule_idle_end();
  }
  // Ended outside the lock, as in mark_overran.
}

// On success the answer stays the empty text a Run starts with, and the engine waits idle for the
// first real run.
PacScript::Run PacScript::load() {
  Run run;
  auto engine = take_engine(run);
  if (engine) give_back(std::move(engine));
  return run;
}

PacScript::Run PacScript::find_proxy_for_url(const std::string& url, const std::string& host) {
  Run run;
  auto engine = take_engine(run);
  if (!engine) return run;
  auto deadline = SteadyClock::now() + kPacScriptRunLimit.get() + kPacScriptStopGrace.get();
  auto outcome = engine->process->call(kFindProxy, {url, host}, deadline, host_functions());
  // Given back before the outcome is read, so every path below returns with the running count
  // already lowered. If the run overran, mark_overran then ends whatever is idle, this engine too
  // if it was kept.
  give_back(std::move(engine));
  if (!outcome.value) {
    run.overran = hit_a_limit(outcome.failure);
    run.answer = base::err(outcome.value.error());
    if (run.overran) mark_overran();
    return run;
  }
  if (!outcome.value->is_string()) {
    run.answer = base::err("FindProxyForURL answered something other than text.");
    return run;
  }
  run.answer = outcome.value->get<std::string>();
  return run;
}

}  // namespace rorer_edazuri::browser_proxy::pac
