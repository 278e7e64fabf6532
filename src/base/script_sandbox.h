#pragma once
// A bounded JavaScript engine (Duktape) for code the program does not trust: a heap with a cap on
// its memory, a time limit on every run that stops even an endless loop, and no access to anything
// of the host but the functions the owner defines. Globals persist between runs, so a script can
// be loaded once and its functions called many times.
//
// One sandbox is used by one thread at a time; the owner serialises calls.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace rorer_edazuri::base {

struct ScriptLimits {
  // The most the heap may hold; an allocation beyond it fails inside the script (a RangeError).
  std::size_t heap_bytes = 16 * 1024 * 1024;
  // Each evaluate() or call() ends with an error once it has run this long, the time spent in
  // host functions included. The engine cannot stop inside one of its own built-in functions (a
  // sort or a join over four billion array slots runs on): code that must end whatever it does
  // runs in a process of its own (platform/script_process.h).
  std::chrono::milliseconds run_time{1000};
};

// Why the last run failed.
enum class ScriptFailure { none, thrown, out_of_time, out_of_memory, no_engine };

class ScriptSandbox {
 public:
  // A function the scripts may call. It receives its arguments as text (each converted as the
  // script's String() would) and answers a string, a number, a boolean or null. An error answer is
  // thrown into the script as an Error with that message.
  using HostFunction = std::function<Result<Json>(const std::vector<std::string>& arguments)>;

  explicit ScriptSandbox(ScriptLimits limits);
  ~ScriptSandbox();
  ScriptSandbox(const ScriptSandbox&) = delete;
  ScriptSandbox& operator=(const ScriptSandbox&) = delete;

  // Makes `function` callable from scripts as the global `name`.
  Status define_function(std::string_view name, HostFunction function);

  // Runs `source` and answers its completion value as JSON: undefined (and what JSON cannot hold,
  // such as a function) is null. A failure answers a sentence with what the script threw, or says
  // which limit stopped it.
  Result<Json> evaluate(std::string_view source);
  // Calls the global function `name` with string arguments and answers its value as JSON.
  Result<Json> call(std::string_view name, const std::vector<std::string>& arguments);

  ScriptFailure last_failure() const;
  const ScriptLimits& limits() const;

 private:
  struct Engine;
  std::unique_ptr<Engine> engine_;
};

}  // namespace rorer_edazuri::base
