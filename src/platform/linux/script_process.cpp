/*
 * Runs scripts in a separate helper process and talks to it over two pipes. start spawns the
 * helper with its limits and the names of the host functions; evaluate and call each send one
 * request through run, which answers the helper's host calls until a result or a failure arrives.
 * The pipes are non-blocking and waits go through poll, so that a deadline can end them. A broken
 * conversation or a missed deadline kills the helper, and the object then stays unusable.
 */
#include "platform/script_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/job_supervisor.h"
#include "platform/linux/script_wire.h"
#include "platform/process.h"

namespace rorer_edazuri::platform {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

// How long a killed helper is waited for before the sweep of finished children is left to collect it.
constexpr std::chrono::milliseconds kReapLimit{2000};

enum class Io { done, timed_out, failed };

// Rounds up, so that 0.4 ms left waits 1 ms instead of spinning with 0. A deadline already past
// gives 0, and a distant one is cut to 60000, so callers must compare the clock themselves when
// poll returns 0.
int poll_timeout(SteadyClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// A blocking read or write could hang past the deadline with no chance to check it. The flags
// already set are kept.
bool set_non_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

fs::path script_helper_program() { return job_supervisor_program().parent_path() / kScriptHelperProgramName; }

// The helper's process, both pipe ends and the bytes read ahead. usable goes from true to false
// once, in kill, and never back.
struct ScriptProcess::State {
  Child child;
  base::UniqueFd to_helper;
  base::UniqueFd from_helper;
  ScriptProcessLimits limits;
  bool usable = true;
  std::string received;  // bytes read and not yet taken as a frame

  // Ends the helper for good; its CPU and memory go with it.
  void kill() {
    if (!usable) return;
    // Cleared first, so that a second call, such as the destructor's after a failed run, does
    // nothing.
    usable = false;
    to_helper.reset();
    from_helper.reset();
    (void)child.kill();
    (void)child.wait_for(kReapLimit);
  }

  // Writes first and polls only when the pipe is full. A write may take part of the bytes, and the
  // loop goes on with the rest.
  Io write_all(std::string_view bytes, SteadyClock::time_point deadline) {
    while (!bytes.empty()) {
      ssize_t wrote = ::write(to_helper.get(), bytes.data(), bytes.size());
      if (wrote > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
        continue;
      }
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0 && errno != EAGAIN) return Io::failed;
      pollfd p{to_helper.get(), POLLOUT, 0};
      int ready = ::poll(&p, 1, poll_timeout(deadline));
      if (ready < 0 && errno != EINTR) return Io::failed;
      // A poll that returned 0 because of the 60-second cut is not a timeout yet; the loop tries
      // again until the deadline itself has passed.
      if (ready == 0 && SteadyClock::now() >= deadline) return Io::timed_out;
    }
    return Io::done;
  }

  // One whole frame's payload into `payload`.
  Io read_frame(std::string& payload, SteadyClock::time_point deadline) {
    for (;;) {
      // A read can end in the middle of a header or payload, or run into the next frame, so
      // nothing is taken until a whole frame is buffered.
      if (received.size() >= script_wire::kHeaderBytes) {
        std::size_t size = script_wire::frame_length(received.data());
        // The announced length is checked before its payload is collected, so an outsized frame is
        // not gathered in memory first.
        if (size > limits.max_message_bytes) return Io::failed;
        if (received.size() >= script_wire::kHeaderBytes + size) {
          payload = received.substr(script_wire::kHeaderBytes, size);
          // Bytes past this frame stay in the buffer as the start of the next one.
          received.erase(0, script_wire::kHeaderBytes + size);
          return Io::done;
        }
      }
      char buffer[64 * 1024];
      ssize_t got = ::read(from_helper.get(), buffer, sizeof buffer);
      if (got > 0) {
        received.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      // The helper closed its end before a whole frame arrived, so no answer can follow.
      if (got == 0) return Io::failed;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Io::failed;
      pollfd p{from_helper.get(), POLLIN, 0};
      int ready = ::poll(&p, 1, poll_timeout(deadline));
      if (ready < 0 && errno != EINTR) return Io::failed;
      if (ready == 0 && SteadyClock::now() >= deadline) return Io::timed_out;
    }
  }
};

base::Result<std::unique_ptr<ScriptProcess>> ScriptProcess::start(const fs::path& program, const ScriptProcessLimits& limits,
                                                                   const std::vector<std::string>& host_functions) {
  // A write to a helper that died must answer EPIPE, not end the application.
  struct sigaction current {};
  // The signal's disposition belongs to the whole process, so it is changed only from the default;
  // a handler the application has installed stays.
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
  }
  Command command(program);
  // run_script_helper reads these by position, so their order and units must match it.
  command.arg(std::to_string(limits.engine.heap_bytes))
      .arg(std::to_string(limits.engine.run_time.count()))
      .arg(std::to_string(limits.cpu_time.count()))
      .arg(std::to_string(limits.address_space_bytes))
      .args(host_functions)
      .stdin_mode(Stdio::Pipe)
      .stdout_mode(Stdio::Pipe)
      .stderr_mode(Stdio::Null);
  auto child = spawn(command);
  if (!child) return base::err(fmt::format("The script helper could not start: {}", child.error()));
  auto state = std::make_unique<State>();
  // The pipe ends are taken out before the child is moved into the state.
  state->to_helper = child->take_stdin();
  state->from_helper = child->take_stdout();
  state->child = std::move(child).value();
  state->limits = limits;
  // No ScriptProcess exists yet whose destructor would end the helper, so it is killed here.
  if (!set_non_blocking(state->to_helper.get()) || !set_non_blocking(state->from_helper.get())) {
    state->kill();
    return base::err("The script helper's pipes could not be set up.");
  }
  return std::unique_ptr<ScriptProcess>(new ScriptProcess(std::move(state)));
}

ScriptProcess::ScriptProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}

ScriptProcess::~ScriptProcess() { state_->kill(); }

bool ScriptProcess::usable() const { return state_->usable; }

ScriptOutcome ScriptProcess::evaluate(std::string_view source, SteadyClock::time_point deadline, const ScriptHostCall& host) {
  return run(base::Json{{"eval", std::string(source)}}, deadline, host);
}

ScriptOutcome ScriptProcess::call(std::string_view name, const std::vector<std::string>& arguments,
                                  SteadyClock::time_point deadline, const ScriptHostCall& host) {
  return run(base::Json{{"call", std::string(name)}, {"args", arguments}}, deadline, host);
}

// Carries one request to its end. The single deadline covers sending, waiting and the time spent
// in host functions.
ScriptOutcome ScriptProcess::run(const base::Json& request, SteadyClock::time_point deadline, const ScriptHostCall& host) {
  auto& state = *state_;
  if (!state.usable) return {base::err("The script helper has ended."), base::ScriptFailure::no_engine};
  // The helper is killed even on a timeout, because a script may still be running or a frame may
  // be half sent, and a later request could then read a stale answer.
  auto stop = [&](Io why) -> ScriptOutcome {
    state.kill();
    if (why == Io::timed_out) {
      return {base::err("The script ran past its deadline and was stopped."), base::ScriptFailure::out_of_time};
    }
    return {base::err("The script helper ended unexpectedly."), base::ScriptFailure::no_engine};
  };
  auto send = [&](const base::Json& message) {
    return state.write_all(script_wire::frame(message.dump(-1, ' ', false, base::Json::error_handler_t::replace)), deadline);
  };
  if (auto sent = send(request); sent != Io::done) return stop(sent);
  for (;;) {
    std::string payload;
    if (auto read = state.read_frame(payload, deadline); read != Io::done) return stop(read);
    auto message = base::parse_json(payload);
    if (!message || !message->is_object()) return stop(Io::failed);
    if (auto value = message->find("value"); value != message->end()) return {*value, base::ScriptFailure::none};
    // A failure reported by the helper itself leaves it running and usable for the next request,
    // unlike the ones that go through stop.
    if (auto kind = message->find("failure"); kind != message->end()) {
      std::string error = message->value("error", std::string("The script failed."));
      // An unknown kind is treated as an error thrown by the script.
      base::ScriptFailure failure = base::ScriptFailure::thrown;
      if (*kind == "out_of_time") failure = base::ScriptFailure::out_of_time;
      if (*kind == "out_of_memory") failure = base::ScriptFailure::out_of_memory;
      if (*kind == "no_engine") failure = base::ScriptFailure::no_engine;
      return {base::err(std::move(error)), failure};
    }
    auto name = message->find("host");
    auto arguments = message->find("args");
    if (name == message->end() || !name->is_string() || arguments == message->end() || !arguments->is_array()) {
      return stop(Io::failed);
    }
    std::vector<std::string> texts;
    for (const auto& argument : *arguments) {
      if (!argument.is_string()) return stop(Io::failed);
      texts.push_back(argument.get<std::string>());
    }
    // Without a host the helper still gets an error reply, since it is blocked waiting for one.
    // The deadline is passed on because run cannot interrupt the function.
    auto answer = host ? host(name->get<std::string>(), texts, deadline) : base::Result<base::Json>(base::err("No such function."));
    auto reply = answer ? base::Json{{"answer", *answer}} : base::Json{{"error", answer.error()}};
    // After the reply the script goes on, and the loop reads either its next host call or its
    // final result.
    if (auto sent = send(reply); sent != Io::done) return stop(sent);
  }
}

}  // namespace rorer_edazuri::platform
