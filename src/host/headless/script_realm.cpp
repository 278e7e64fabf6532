#include "host/headless/script_realm.h"

#include <fmt/format.h>

#include "base/script_sandbox.h"

namespace rorer_edazuri::host::headless {

namespace {

constexpr std::string_view kFailed = "The page's script failed: ";

// A page's scripts are bounded like any other: a test page that loops or grows without end fails
// its evaluation instead of hanging the headless back end.
constexpr base::ScriptLimits kPageLimits{.heap_bytes = 64 * 1024 * 1024, .run_time = std::chrono::seconds(10)};

}  // namespace

struct ScriptRealm::Heap {
  base::ScriptSandbox sandbox{kPageLimits};
};

ScriptRealm::ScriptRealm() : heap_(std::make_unique<Heap>()) {
  // `window` is the global object, as pages expect.
  (void)heap_->sandbox.evaluate("var window = this;");
}

ScriptRealm::~ScriptRealm() = default;

base::Result<base::Json> ScriptRealm::evaluate(const std::string& script) {
  auto answer = heap_->sandbox.evaluate(script);
  if (!answer) return base::err(fmt::format("{}{}", kFailed, answer.error()));
  return answer;
}

}  // namespace rorer_edazuri::host::headless
