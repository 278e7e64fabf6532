// The long-paths switch: the value as read, and every outcome of the elevated change.

#include <gtest/gtest.h>

#include <algorithm>

#include "app/studio/long_paths.h"
#include "support/capture_log.h"
#include "support/temp_home.h"

namespace rorer_edazuri::long_paths {
namespace {

using platform::ElevationOutcome;
using platform::RegistryHive;
using platform::RegistryValue;

// An elevation whose outcome the test chooses; it may write the value as the elevated program would.
class ScriptedElevation final : public platform::Elevation {
 public:
  // The registry is kept by reference and must outlive this object. With `writes` empty the
  // elevation stores nothing, so a test can pair any outcome with any stored value, such as exit
  // code 3 with a value of 1.
  ScriptedElevation(ElevationOutcome outcome, std::optional<RegistryValue> writes, platform::Registry& registry)
      : outcome_(outcome), writes_(std::move(writes)), registry_(registry) {}
  ElevationOutcome write_registry_value(const platform::ElevatedRegistryWrite& write, std::chrono::milliseconds wait) override {
    ++calls;
    waited = wait;
    asked = write;
    // The value is stored before the outcome is returned, so a caller that reads the registry
    // after this call sees it whatever the outcome says.
    if (writes_) (void)registry_.set_value(write.hive, write.key, write.name, *writes_);
    return outcome_;
  }
  // This text ends up in the success line of the log: "switched on (through the test's script)".
  std::string_view method() const override { return "through the test's script"; }
  int calls = 0;
  std::chrono::milliseconds waited{0};
  platform::ElevatedRegistryWrite asked;

 private:
  ElevationOutcome outcome_;
  std::optional<RegistryValue> writes_;
  platform::Registry& registry_;
};

class LongPaths : public ::testing::Test {
 protected:
  // The assertion leaves only this helper: a failed write is recorded as a fatal failure, but the
  // calling test goes on.
  void set(const RegistryValue& value) {
    ASSERT_TRUE(registry->set_value(RegistryHive::local_machine, kFileSystemKey, kValueName, value));
  }
  testkit::TempDir dir;
  // Declared after `dir`, because its initializer uses that directory's path; members are built in
  // the order of their declaration.
  std::shared_ptr<platform::Registry> registry = platform::open_file_registry(dir.path());
};

TEST_F(LongPaths, OnlyTheNumberOneSwitchesThemOn) {
  EXPECT_TRUE(long_paths_disabled(*registry)) << "a missing value";
  // Each pair is a stored value and whether long paths then count as disabled. The string "1" and
  // the qword 1 show that the type must match as well as the number, and the dword 2 that being
  // non-zero is not enough.
  const std::vector<std::pair<RegistryValue, bool>> cases = {{RegistryValue::dword(1), false},
                                                             {RegistryValue::dword(2), true},
                                                             {RegistryValue::dword(0), true},
                                                             {RegistryValue::string("1"), true},
                                                             {RegistryValue::qword(1), true}};
  for (const auto& [value, disabled] : cases) {
    set(value);
    EXPECT_EQ(long_paths_disabled(*registry), disabled) << platform::registry_type_name(value.type);
  }
  // Overwrites the store's file behind the open registry object. A store that cannot be parsed
  // reads as disabled, the same answer as a missing value.
  testkit::write_file(dir.path() / std::string(platform::kRegistryFileName), "{ damaged");
  EXPECT_TRUE(long_paths_disabled(*registry)) << "an unreadable store";
}

TEST_F(LongPaths, TheWindowsParametersAreTheRegAddLine) {
  EXPECT_EQ(reg_add_parameters(),
            "add \"HKLM\\SYSTEM\\CurrentControlSet\\Control\\FileSystem\" /v LongPathsEnabled /t REG_DWORD /d 1 /f");
}

// Every row starts from a stored 2, which counts as off, so "enabled" can only come from what the
// script writes. Exit code 3 with a written 1 is enabled, while exit code 0 with a written 2 is
// failed.
TEST_F(LongPaths, EveryOutcomeIsDecidedByTheValueReadAfterwards) {
  struct Case {
    std::string name;
    ElevationOutcome outcome;
    std::optional<RegistryValue> writes;
    Outcome expected;
    std::string log;
  };
  ElevationOutcome declined{ElevationOutcome::Launch::declined};
  ElevationOutcome failed{ElevationOutcome::Launch::failed, 5};
  ElevationOutcome exit_3;
  exit_3.exit_code = 3u;
  ElevationOutcome running;
  running.still_running = true;
  ElevationOutcome fine;
  fine.exit_code = 0u;
  const std::vector<Case> cases = {
      {"declined", declined, std::nullopt, Outcome::declined, "long paths: the change was declined"},
      {"launch failed", failed, std::nullopt, Outcome::failed, "long paths: the change could not start (error 5)"},
      {"exit code but on", exit_3, RegistryValue::dword(1), Outcome::enabled, "long paths: the change ended with code 3"},
      {"still running, not on", running, std::nullopt, Outcome::failed, "long paths: the change was still running after 60 s"},
      {"wrote 1", fine, RegistryValue::dword(1), Outcome::enabled, "long paths: switched on (through the test's script)"},
      {"wrote 2", fine, RegistryValue::dword(2), Outcome::failed, ""},
  };
  for (const auto& c : cases) {
    set(RegistryValue::dword(2));
    // A new capture for each row, so that a line logged by an earlier row cannot satisfy this one.
    testkit::CapturedLog log;
    ScriptedElevation elevation(c.outcome, c.writes, *registry);
    EXPECT_EQ(enable_long_paths_elevated(*registry, elevation), c.expected) << c.name;
    EXPECT_EQ(elevation.calls, 1) << c.name;
    // The limit handed to the elevation is the same 60 s that the "still running" row expects in
    // its log line.
    EXPECT_EQ(elevation.waited, std::chrono::seconds(60)) << c.name;
    EXPECT_EQ(elevation.asked.name, "LongPathsEnabled");
    if (!c.log.empty()) {
      EXPECT_TRUE(log.contains(c.log)) << c.name;
    }
  }
  set(RegistryValue::dword(1));
  // This script writes nothing, so "enabled" here rests on the 1 already stored.
  ScriptedElevation untouched(fine, std::nullopt, *registry);
  EXPECT_EQ(enable_long_paths_elevated(*registry, untouched), Outcome::enabled);
  EXPECT_EQ(untouched.calls, 0) << "already on: nothing is asked";
}

TEST_F(LongPaths, ASystemWithoutTheSwitchAnswersOnAndTouchesNothing) {
  testkit::TempHome home;
  auto machine = platform::long_paths_switch();
  ASSERT_FALSE(machine.exists());
  testkit::CapturedLog log;
  // Counts whole messages equal to this text, and the capture spans both calls below: the status
  // query brings the count to 1, the enable call to 2.
  auto lines_saying_so = [&] {
    auto messages = log.messages();
    return std::count(messages.begin(), messages.end(),
                      "long paths: Linux has no long-paths switch: a path's length is limited by its file system "
                      "alone, so nothing was changed");
  };
  // The install's step asks for the status, and would switch them on were they off.
  EXPECT_FALSE(long_paths_disabled(machine));
  EXPECT_EQ(lines_saying_so(), 1);
  EXPECT_EQ(enable_long_paths(machine), Outcome::enabled);
  EXPECT_EQ(lines_saying_so(), 2);
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "brix-registry")) << "no registry stand-in value is written";

  // Where the system has the switch, the same bodies read and change it.
  ScriptedElevation elevation(ElevationOutcome{}, RegistryValue::dword(1), *registry);
  // The elevation lives on the stack, so the shared pointer gets a deleter that does nothing.
  // `elevation` is declared first and therefore outlives `windows`.
  platform::LongPathsSwitch windows{registry, std::shared_ptr<platform::Elevation>(&elevation, [](auto*) {}), ""};
  // Nothing has been stored in this fixture's registry yet, so the switch reads as off until the
  // scripted write of 1.
  EXPECT_TRUE(long_paths_disabled(windows));
  EXPECT_EQ(enable_long_paths(windows), Outcome::enabled);
  EXPECT_EQ(elevation.calls, 1);
  EXPECT_FALSE(long_paths_disabled(windows));
}

}  // namespace
}  // namespace rorer_edazuri::long_paths
