/*
 * Checks how a program registers itself to start at login, using a registry stored in a temporary
 * folder. Tests that need a store build a Fixture, seed values straight into its registry, act
 * through AutoLaunch or the plugin's commands, and read the same registry back. Two values decide
 * the state: the command under kRunKey and the marker under kStartupApprovedRunKey. The last test
 * goes through a headless driver, with the plugin and the direct reads sharing one store.
 */
#include "host/plugin_autostart.h"

#include <gtest/gtest.h>

#include "host/plugin_fixture.h"
#include "support/temp_home.h"

namespace rorer_edazuri::host {
namespace {

using base::Json;
using platform::RegistryHive;
using platform::RegistryValue;
constexpr auto kUser = RegistryHive::current_user;

struct Fixture {
  // Has to stay above registry: members are initialized in declaration order, and registry's
  // initializer calls dir.path().
  testkit::TempDir dir;
  std::shared_ptr<platform::Registry> registry = platform::open_file_registry(dir.path());
  // The program path contains a space, so an unquoted command would split in the wrong place. The
  // registry pointer is shared, which lets run_value see what the service wrote.
  AutoLaunchOptions options() {
    return {"BRIX Bot", {"--hidden"}, registry, [] { return std::filesystem::path("/opt/BRIX Bot/brix-bot"); }};
  }
  // The star takes the read as successful, so this helper is for a readable store. An empty
  // optional then means that the entry is absent.
  std::optional<RegistryValue> run_value() { return *registry->get_value(kUser, kRunKey, "BRIX Bot"); }
};

TEST(AutoLaunch, EnableWritesTheQuotedPathWithItsArgumentsAndReplacesAStaleEntry) {
  Fixture f;
  // This name differs from the service's own in letter case alone. The read under "BRIX Bot" below
  // must give the new command, not this path.
  ASSERT_TRUE(f.registry->set_value(kUser, kRunKey, "brix bot", RegistryValue::string("C:\\old\\brix.exe")));
  ASSERT_TRUE(f.registry->set_value(RegistryHive::local_machine, kRunKey, "BRIX Bot", RegistryValue::string("old")));
  ASSERT_TRUE(f.registry->set_value(kUser, kRunKey, "Other", RegistryValue::string("kept")));
  AutoLaunch launch(f.options());
  ASSERT_TRUE(launch.enable());
  EXPECT_EQ(f.run_value(), RegistryValue::string("\"/opt/BRIX Bot/brix-bot\" --hidden"));
  // The arrow passes through the read's result to the optional inside it, so has_value asks
  // whether the machine-wide entry still exists, not whether the read worked.
  EXPECT_FALSE(f.registry->get_value(RegistryHive::local_machine, kRunKey, "BRIX Bot")->has_value());
  EXPECT_TRUE(f.registry->get_value(kUser, kRunKey, "Other")->has_value());
  EXPECT_EQ(*launch.is_enabled(), true);
  // Without a StartupApproved list nothing is written there.
  EXPECT_FALSE(*f.registry->key_exists(kUser, kStartupApprovedRunKey));

  ASSERT_TRUE(launch.disable());
  EXPECT_FALSE(f.run_value());
  EXPECT_EQ(*launch.is_enabled(), false);
  EXPECT_TRUE(launch.disable()) << "removing an entry that is gone is not an error";
}

TEST(AutoLaunch, EnableSwitchesTheEntryBackOnWhereTheApprovedListExists) {
  Fixture f;
  // Twelve bytes, with 03 first. The explicit length of 1 and the fill of eleven make up the
  // marker; its first byte is what reads as switched off.
  ASSERT_TRUE(f.registry->set_value(kUser, kStartupApprovedRunKey, "BRIX Bot",
                                    RegistryValue::binary(std::string("\x03", 1) + std::string(11, '\x01'))));
  AutoLaunch launch(f.options());
  EXPECT_TRUE(launch.registry_state().switched_off);
  ASSERT_TRUE(launch.enable());
  // The whole marker is replaced, not just its first byte.
  EXPECT_EQ(*f.registry->get_value(kUser, kStartupApprovedRunKey, "BRIX Bot"), RegistryValue::binary(kStartupApprovedOn));
  EXPECT_EQ(launch.registry_state(), (AutoLaunchRegistryState{true, false}));
}

// The two flags are independent. Text types under the run key count as registered, a dword does
// not. First bytes 02 and 06 leave the entry on, 03 and 00 switch it off, and an empty or
// non-binary marker leaves it on.
TEST(AutoLaunch, RegistryStateFollowsTheRunValueTypeAndTheApprovedFirstByte) {
  struct Case {
    const char* what;
    std::optional<RegistryValue> run;
    std::optional<RegistryValue> approved;
    AutoLaunchRegistryState expected;
  };
  const auto sz = RegistryValue::string("\"x\" --hidden");
  // Markers holding a zero byte are built with a length, because a plain literal ends at its first
  // zero: "\x00" without the 1 would turn into the empty case.
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, {false, false}},
      {"string", sz, std::nullopt, {true, false}},
      {"expandable", RegistryValue::expand_string("x"), std::nullopt, {true, false}},
      {"multi", RegistryValue::multi_string({"x"}), std::nullopt, {true, false}},
      {"dword is not a command", RegistryValue::dword(1), std::nullopt, {false, false}},
      {"approved 02", sz, RegistryValue::binary(std::string("\x02\x00", 2)), {true, false}},
      {"approved 06", sz, RegistryValue::binary("\x06"), {true, false}},
      {"switched off 03", sz, RegistryValue::binary("\x03"), {true, true}},
      {"switched off 00", sz, RegistryValue::binary(std::string("\x00", 1)), {true, true}},
      {"empty approved", sz, RegistryValue::binary(""), {true, false}},
      {"approved not binary", sz, RegistryValue::string("x"), {true, false}},
      {"off without entry", std::nullopt, RegistryValue::binary("\x03"), {false, true}},
  };
  for (const auto& c : cases) {
    // A new store for each case, so no value is left over from the one before.
    Fixture f;
    if (c.run) {
      ASSERT_TRUE(f.registry->set_value(kUser, kRunKey, "BRIX Bot", *c.run));
    }
    if (c.approved) {
      ASSERT_TRUE(f.registry->set_value(kUser, kStartupApprovedRunKey, "BRIX Bot", *c.approved));
    }
    EXPECT_EQ(AutoLaunch(f.options()).registry_state(), c.expected) << c.what;
  }
  // An unreadable store: registered and switched off, so never "on" and never restored.
  Fixture damaged;
  // The registry was opened with the fixture, before this write, and the calls below must still
  // meet the damage.
  testkit::write_file(damaged.dir.path() / platform::kRegistryFileName, "{");
  AutoLaunch launch(damaged.options());
  EXPECT_EQ(launch.registry_state(), (AutoLaunchRegistryState{true, true}));
  EXPECT_FALSE(launch.enable());
  EXPECT_FALSE(launch.is_enabled());
}

TEST(AutoLaunch, CommandLineQuotesThePathAndArgumentsWithSpaces) {
  EXPECT_EQ(autostart_command_line("/usr/bin/brix", {}), "\"/usr/bin/brix\"");
  // A plain argument stays bare, while one with a space is quoted. The empty one becomes a pair of
  // quotes, as it would otherwise vanish from the command line.
  EXPECT_EQ(autostart_command_line("/a b/brix", {"--hidden", "two words", ""}), "\"/a b/brix\" --hidden \"two words\" \"\"");
}

TEST(AutoLaunch, ThePluginManagesTheServiceAndAnswersPageCommands) {
  Fixture f;
  auto driver = testing::start_driver(testing::builder_with_plugins({make_autostart_plugin(f.options())}));
  EXPECT_TRUE(driver->app().try_state<AutoLaunch>());
  EXPECT_EQ(driver->invoke("plugin:autostart|is_enabled").value, false);
  EXPECT_EQ(driver->invoke("plugin:autostart|enable").kind, IpcAnswer::Kind::json);
  EXPECT_EQ(driver->invoke("plugin:autostart|is_enabled").value, true);
  EXPECT_EQ(f.run_value(), RegistryValue::string("\"/opt/BRIX Bot/brix-bot\" --hidden"));
  EXPECT_EQ(driver->invoke("plugin:autostart|disable").kind, IpcAnswer::Kind::json);
  EXPECT_FALSE(f.run_value());
  // Another webview holds no grant.
  auto refused = driver->invoke("plugin:autostart|enable", Json::object(), headless::caller("vozev-browser-1"));
  EXPECT_EQ(refused.error, "Command plugin:autostart|enable not allowed by ACL");
}

}  // namespace
}  // namespace rorer_edazuri::host
