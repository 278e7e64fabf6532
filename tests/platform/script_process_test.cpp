// Scripts in their helper process: host calls come back to the parent, a run that the engine
// cannot stop is killed at its deadline with its process, and the helper cannot take more memory
// than its address space allows.

#include "platform/script_process.h"

#include <gtest/gtest.h>

#include <chrono>


namespace rorer_edazuri::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ScriptProcessLimits limits(std::chrono::milliseconds run_time) {
  ScriptProcessLimits limits;
  limits.engine = base::ScriptLimits{.heap_bytes = 16 * 1024 * 1024, .run_time = run_time};
  return limits;
}

std::unique_ptr<ScriptProcess> start(const ScriptProcessLimits& limits) {
  auto process = ScriptProcess::start(script_helper_program(), limits, {"lookup"});
  EXPECT_TRUE(process.ok()) << (process.ok() ? "" : process.error());
  return process.ok() ? std::move(process).value() : nullptr;
}

TEST(ScriptProcess, RunsScriptsAndAnswersTheirHostCalls) {
  auto process = start(limits(5s));
  ASSERT_TRUE(process);
  std::vector<std::string> asked;
  ScriptHostCall host = [&](const std::string& name, const std::vector<std::string>& arguments,
                            Clock::time_point) -> base::Result<base::Json> {
    asked.push_back(name + ":" + arguments.at(0));
    if (arguments[0] == "bad") return base::err("no such name");
    return base::Json(arguments[0] + "!");
  };
  auto deadline = [] { return Clock::now() + 30s; };
  ASSERT_TRUE(process->evaluate("function twice(s) { return lookup(s) + lookup(s); }", deadline(), host).value);
  auto answer = process->call("twice", {"a"}, deadline(), host);
  ASSERT_TRUE(answer.value) << answer.value.error();
  EXPECT_EQ(*answer.value, base::Json("a!a!"));
  auto caught = process->evaluate("try { lookup('bad'); } catch (e) { e.message }", deadline(), host);
  EXPECT_EQ(*caught.value, base::Json("no such name"));
  EXPECT_EQ(asked, (std::vector<std::string>{"lookup:a", "lookup:a", "lookup:bad"}));
  auto thrown = process->evaluate("throw new TypeError('bad input')", deadline(), host);
  EXPECT_EQ(thrown.failure, base::ScriptFailure::thrown);
  EXPECT_TRUE(process->usable());
}

TEST(ScriptProcess, ARunTheEngineCannotStopEndsAtItsDeadlineWithItsProcess) {
  auto process = start(limits(200ms));
  ASSERT_TRUE(process);
  // The engine's own limit stops a loop of its instructions, and the helper serves on.
  auto looped = process->evaluate("for (;;) {}", Clock::now() + 30s, nullptr);
  EXPECT_EQ(looped.failure, base::ScriptFailure::out_of_time);
  EXPECT_TRUE(process->usable());
  // Inside a built-in function it never looks at its limit: the deadline ends the process.
  const auto started = Clock::now();
  auto reversed = process->evaluate("var a = []; a.length = 4294967295; a.reverse();", started + 1s, nullptr);
  EXPECT_EQ(reversed.failure, base::ScriptFailure::out_of_time);
  EXPECT_LT(Clock::now() - started, 20s);
  EXPECT_FALSE(process->usable());
  EXPECT_EQ(process->evaluate("1", Clock::now() + 30s, nullptr).failure, base::ScriptFailure::no_engine);
}

TEST(ScriptProcess, TheHelperCannotGrowPastItsAddressSpace) {
  // A heap cap far above the address space: the operating system's limit is what stops it.
  auto generous = limits(30s);
  generous.engine.heap_bytes = std::size_t{4} * 1024 * 1024 * 1024;
  generous.address_space_bytes = 96 * 1024 * 1024;
  auto process = start(generous);
  ASSERT_TRUE(process);
  auto grown = process->evaluate("var keep = []; for (;;) keep.push(new ArrayBuffer(1024 * 1024));", Clock::now() + 60s, nullptr);
  EXPECT_NE(grown.failure, base::ScriptFailure::none);
  EXPECT_NE(grown.failure, base::ScriptFailure::out_of_time);
}

}  // namespace
}  // namespace rorer_edazuri::platform
