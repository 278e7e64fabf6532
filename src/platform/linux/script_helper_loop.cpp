/*
 * Runs inside the helper process: it caps its own resources, sets up a script sandbox and then
 * serves framed JSON requests from standard input. While a script runs, it may call a host
 * function, which sends a request back over the same pipes and waits for the parent's reply. The
 * two sides take strict turns, so no frame carries an identifier.
 */
#include "platform/script_helper_loop.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/script_sandbox.h"
#include "base/write_all.h"
#include "platform/linux/script_wire.h"

namespace rorer_edazuri::platform {

namespace {

// The parent's requests: a script source of a few MiB at most.
constexpr std::size_t kMaxRequestBytes = 64 * 1024 * 1024;

// The whole text must be a number in range: "250" passes, while "12x", "-1", an empty text or an
// overflow gives nothing.
std::optional<unsigned long long> number(const char* text) {
  unsigned long long value = 0;
  std::string_view view(text);
  auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc() || end != view.data() + view.size()) return std::nullopt;
  return value;
}

bool cap(int resource, rlim_t soft, rlim_t hard) {
  rlimit limit{soft, hard};
  return ::setrlimit(resource, &limit) == 0;
}

// ScriptProcess::run maps these names back to the enumeration, so both sides must change together.
std::string_view failure_name(base::ScriptFailure failure) {
  switch (failure) {
    case base::ScriptFailure::out_of_time:
      return "out_of_time";
    case base::ScriptFailure::out_of_memory:
      return "out_of_memory";
    case base::ScriptFailure::no_engine:
      return "no_engine";
    default:
      return "thrown";
  }
}

// Owns the conversation with the parent. The functions registered by define capture this object,
// so it must stay in place while the sandbox can call them.
class Helper {
 public:
  Helper(int in, int out, const base::ScriptLimits& limits) : in_(in), out_(out), sandbox_(limits) {}

  bool define(const std::string& name) {
    // Runs in the middle of serve's evaluate or call, so the next frame read here must be the
    // reply to this request. The name is captured by copy because the script calls the function
    // after define has returned.
    return sandbox_.define_function(name, [this, name](const std::vector<std::string>& arguments) -> base::Result<base::Json> {
      if (!send(base::Json{{"host", name}, {"args", arguments}})) return base::err("The host is gone.");
      auto reply = receive();
      if (!reply) return base::err("The host is gone.");
      if (auto it = reply->find("answer"); it != reply->end()) return *it;
      if (auto it = reply->find("error"); it != reply->end() && it->is_string()) return base::err(it->get<std::string>());
      return base::err("The host answered nothing.");
    }).ok();
  }

  // Serves runs until the input ends or breaks.
  int serve() {
    for (;;) {
      auto request = receive();
      if (!request) return 0;
      base::Result<base::Json> answer = base::Json(nullptr);
      if (auto source = request->find("eval"); source != request->end() && source->is_string()) {
        answer = sandbox_.evaluate(source->get<std::string>());
      } else if (auto name = request->find("call"); name != request->end() && name->is_string()) {
        auto arguments = request->value("args", std::vector<std::string>{});
        answer = sandbox_.call(name->get<std::string>(), arguments);
      } else {
        // A request that is neither form ends the helper with a code of its own, while a closed or
        // unreadable input ends it with 0.
        return 2;
      }
      base::Json reply = answer ? base::Json{{"value", *answer}}
                                : base::Json{{"failure", std::string(failure_name(sandbox_.last_failure()))}, {"error", answer.error()}};
      if (!send(reply)) return 0;
    }
  }

 private:
  bool send(const base::Json& message) {
    std::string text;
    try {
      // Invalid UTF-8 in a script's result is replaced instead of making the dump throw.
      text = message.dump(-1, ' ', false, base::Json::error_handler_t::replace);
    } catch (const std::exception&) {
      text = base::Json{{"failure", "thrown"}, {"error", "The answer could not be written."}}.dump();
    }
    return base::write_all(out_, script_wire::frame(text)).ok();
  }

  // End of input, a broken frame and a payload that is not a JSON object all look the same to the
  // caller: nothing more to serve.
  std::optional<base::Json> receive() {
    auto payload = script_wire::read_frame(in_, kMaxRequestBytes);
    if (!payload) return std::nullopt;
    auto parsed = base::parse_json(*payload);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(parsed).value();
  }

  int in_;
  int out_;
  base::ScriptSandbox sandbox_;
};

}  // namespace

// Takes heap bytes, run milliseconds, CPU seconds and address space in that order, then the host
// function names. Returns 2 for bad arguments and 3 when the setup fails.
int run_script_helper(int argc, char** argv) {
  if (argc < 5) return 2;
  auto heap = number(argv[1]);
  auto run_ms = number(argv[2]);
  auto cpu_seconds = number(argv[3]);
  auto address_space = number(argv[4]);
  if (!heap || !run_ms || !cpu_seconds || !address_space) return 2;
  // The limits hold before any script is read. Past the soft CPU limit the system sends SIGXCPU,
  // which ends the process; the hard limit a second later is SIGKILL.
  if (!cap(RLIMIT_CPU, *cpu_seconds, *cpu_seconds + 1) || !cap(RLIMIT_AS, *address_space, *address_space) ||
      !cap(RLIMIT_CORE, 0, 0)) {
    return 3;
  }
  // The answers go out on a descriptor of their own; standard output is the null device, so that
  // nothing else written there can break a frame.
  int answers = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Standard output may be replaced only now that the pipe behind it has been copied to a
  // descriptor of 3 or above; the other way round, the pipe to the parent would be lost.
  if (answers < 0 || null < 0 || ::dup2(null, STDOUT_FILENO) < 0) return 3;
  ::close(null);

  Helper helper(STDIN_FILENO, answers,
                base::ScriptLimits{static_cast<std::size_t>(*heap), std::chrono::milliseconds(*run_ms)});
  // The functions are registered before the first request is read, so a script can use them from
  // its first line.
  for (int i = 5; i < argc; ++i) {
    if (!helper.define(argv[i])) return 3;
  }
  return helper.serve();
}

}  // namespace rorer_edazuri::platform
