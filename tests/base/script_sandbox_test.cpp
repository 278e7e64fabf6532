// The bounded script engine: globals that persist, host functions, and the two limits that stop a
// hostile script (time, memory) while the sandbox stays usable afterwards.

#include "base/script_sandbox.h"

#include <gtest/gtest.h>

#include <thread>

namespace rorer_edazuri::base {
namespace {

constexpr ScriptLimits kSmall{.heap_bytes = 4 * 1024 * 1024, .run_time = std::chrono::milliseconds(200)};
// For the scripts that must end by another limit, however slow the machine.
constexpr ScriptLimits kPatient{.heap_bytes = 4 * 1024 * 1024, .run_time = std::chrono::seconds(60)};

TEST(ScriptSandbox, GlobalsPersistAndHostFunctionsAnswer) {
  ScriptSandbox sandbox(kSmall);
  std::vector<std::string> seen;
  ASSERT_TRUE(sandbox.define_function("lookup", [&](const std::vector<std::string>& arguments) -> Result<Json> {
    seen = arguments;
    if (arguments.empty()) return err("lookup needs a name");
    return Json(arguments[0] + "!");
  }));
  ASSERT_TRUE(sandbox.evaluate("function twice(s) { return s + s; } var counter = 1;"));
  EXPECT_EQ(*sandbox.evaluate("counter += 1; counter"), Json(2));
  EXPECT_EQ(*sandbox.call("twice", {"ab"}), Json("abab"));
  EXPECT_EQ(*sandbox.evaluate("lookup('x', 3, null)"), Json("x!"));
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "3", "null"}));
  EXPECT_EQ(*sandbox.evaluate("try { lookup(); } catch (e) { e.message }"), Json("lookup needs a name"));
  EXPECT_EQ(*sandbox.evaluate("({a: [1, 'b']})"), Json::parse(R"({"a": [1, "b"]})"));
  EXPECT_EQ(*sandbox.evaluate("undefined"), Json(nullptr));

  auto thrown = sandbox.evaluate("throw new TypeError('bad input')");
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "TypeError: bad input");
  EXPECT_EQ(sandbox.last_failure(), ScriptFailure::thrown);
  EXPECT_FALSE(sandbox.call("missing", {}));
  // Nothing of the host beyond what was defined.
  EXPECT_EQ(*sandbox.evaluate("[typeof require, typeof print, typeof alert, typeof XMLHttpRequest].join()"),
            Json("undefined,undefined,undefined,undefined"));
}

TEST(ScriptSandbox, LimitsStopHostileScriptsAndTheSandboxRecovers) {
  ScriptSandbox sandbox(kSmall);
  ScriptSandbox patient(kPatient);
  struct Case {
    std::string script;
    ScriptFailure failure;
  } cases[] = {
      {"for (;;) {}", ScriptFailure::out_of_time},
      // A script that swallows the first stop is stopped again at once.
      {"for (;;) { try { for (;;) {} } catch (e) {} }", ScriptFailure::out_of_time},
      {"var a = []; for (;;) a.push('x' + a.length);", ScriptFailure::out_of_memory},
      {"new ArrayBuffer(64 * 1024 * 1024)", ScriptFailure::out_of_memory},
      // Backtracking without end in the regular-expression matcher ends with an error too.
      {"/(a+)+$/.test(new Array(48).join('a') + 'b')", ScriptFailure::thrown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto& runner = c.failure == ScriptFailure::out_of_time ? sandbox : patient;
    auto answer = runner.evaluate(c.script);
    ASSERT_FALSE(answer);
    EXPECT_EQ(runner.last_failure(), c.failure) << answer.error();
    // The same sandbox runs the next script normally.
    EXPECT_EQ(*runner.evaluate("1 + 1"), Json(2));
    EXPECT_EQ(runner.last_failure(), ScriptFailure::none);
  }
  // A host function that runs past the limit cannot be interrupted, but the script stops as soon as
  // it returns.
  ASSERT_TRUE(sandbox.define_function("slow", [&](const std::vector<std::string>&) -> Result<Json> {
    std::this_thread::sleep_for(kSmall.run_time + std::chrono::milliseconds(20));
    return Json(true);
  }));
  EXPECT_FALSE(sandbox.evaluate("slow(); for (var i = 0; i < 1e9; i++) {}"));
  EXPECT_EQ(sandbox.last_failure(), ScriptFailure::out_of_time);
}

}  // namespace
}  // namespace rorer_edazuri::base
