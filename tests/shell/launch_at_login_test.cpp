// Launch at login over the registry stand-in: the start-up reconciliation of the Run and
// StartupApproved values against the marker, the repair of the Run value, and the command bodies.

#include <gtest/gtest.h>

#include "app/main/launch_at_login.h"
#include "platform/desktop_integration.h"
#include "platform/registry.h"
#include "base/fs.h"
#include "support/capture_log.h"
#include "support/temp_home.h"

namespace rorer_edazuri {
namespace {

using main::LaunchAtLogin;
using platform::RegistryValue;
constexpr auto kUser = platform::RegistryHive::current_user;
const std::string_view kRunKey = host::kRunKey;
const std::string_view kApprovedKey = host::kStartupApprovedRunKey;

// The space in the path makes a missing quote visible, both in the Run value and in the autostart
// entry.
const std::string kExe = "/opt/BRIX Bot/brix-bot";
const std::string kQuoted = "\"/opt/BRIX Bot/brix-bot\" --hidden";

// Builds a value of twelve bytes in which only the first differs. In the cases below 02 and 06
// count as on and 03 as switched off.
std::string approved(char first) {
  std::string bytes(12, '\0');
  bytes[0] = first;
  return bytes;
}

// Everything a test touches lies below one temporary folder: the registry file, the autostart
// folder and the config folder. The folder is declared first and so destroyed last, after the
// launcher and the registry that use it.
struct Fixture {
  testkit::TempDir dir;
  LaunchAtLogin env;
  std::shared_ptr<platform::Registry> registry;
  Fixture() {
    registry = platform::open_file_registry(dir.path() / "registry");
    auto options = main::launch_at_login_options("BRIX Bot");
    // The test and the launcher share this registry object, so a value set by one is what the
    // other reads.
    options.registry = registry;
    // A fixed path replaces the running test program, so that the expected commands are constants.
    options.executable = [] { return base::Result<std::filesystem::path>(std::filesystem::path(kExe)); };
    options.login_entry_id = "dev.pelmo.vozev";
    options.autostart_dir = dir.path() / "autostart";
    env.launcher = std::make_shared<host::AutoLaunch>(options);
    env.config_dir = dir.path() / "config";
  }
  std::optional<RegistryValue> run_value() { return registry->get_value(kUser, kRunKey, "BRIX Bot").value(); }
  // What the desktop starts at login: the autostart entry's command, if there is an entry.
  std::optional<platform::LaunchCommand> login_entry() {
    // The entry is read back from the launcher's autostart folder through a separate object, so
    // the result is what is on disk.
    return platform::LoginStartEntry("dev.pelmo.vozev", dir.path() / "autostart").read().value();
  }
  // A missing marker gives no value, which the cases keep apart from a marker with unusable text.
  std::optional<std::string> marker() {
    return base::read_file_if_exists(*env.config_dir / "launch-at-login-v1").value();
  }
};

TEST(LaunchAtLogin, StartupReconciliationFollowsTheRegistryFirst) {
  // missing_key creates no Run key, absent creates the key without a value, text stores an old
  // path, and dword stores a value of the wrong type.
  enum class Run { missing_key, absent, text, dword };
  struct Case {
    const char* name;
    Run run;
    // An empty string is a third state: the key exists but holds no value for the program.
    std::optional<std::string> approved;  // nothing: no StartupApproved key
    std::optional<std::string> marker;
    bool expect_registered_quoted;
    std::optional<std::string> expect_marker;
    bool expect_restore_line;
  };
  // The registry decides first. An entry that is on is registered again even if the marker says
  // "false", and that marker stays. An entry switched off is left alone even if the marker says
  // "true". Only when the entry is gone or has the wrong type does the marker count, and then
  // "true" restores it and logs the line.
  const std::vector<Case> cases = {
      {"on, no marker", Run::text, std::nullopt, std::nullopt, true, "true\n", false},
      {"on, marker off", Run::text, approved('\x02'), "false\n", true, "false\n", false},
      {"on via 06, marker on", Run::text, approved('\x06'), "true\n", true, "true\n", false},
      {"switched off, marker on", Run::text, approved('\x03'), "true\n", false, "true\n", false},
      {"gone, switched off, marker on", Run::absent, approved('\x03'), "true\n", false, "true\n", false},
      {"gone, marker on", Run::absent, std::string(), "true\n", true, "true\n", true},
      {"gone, marker off", Run::absent, std::nullopt, "false\n", false, "false\n", false},
      {"gone, no marker", Run::absent, std::nullopt, std::nullopt, false, std::nullopt, false},
      {"wrong type, marker on", Run::dword, std::nullopt, "true\n", true, "true\n", true},
      // The store opens every key; a Run key never written yet is an entry that is gone.
      {"Run key never written, marker on", Run::missing_key, std::nullopt, "true\n", true, "true\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.run != Run::missing_key) {
      ASSERT_TRUE(f.registry->create_key(kUser, kRunKey).ok());
    }
    if (c.run == Run::text) {
      // The old path differs from kQuoted, so a rewritten value can be told from one left alone.
      ASSERT_TRUE(f.registry->set_value(kUser, kRunKey, "BRIX Bot", RegistryValue::string("C:/old/brix.exe")).ok());
    } else if (c.run == Run::dword) {
      ASSERT_TRUE(f.registry->set_value(kUser, kRunKey, "BRIX Bot", RegistryValue::dword(1)).ok());
    }
    if (c.approved) {
      ASSERT_TRUE(f.registry->create_key(kUser, kApprovedKey).ok());
      if (!c.approved->empty()) {
        ASSERT_TRUE(f.registry->set_value(kUser, kApprovedKey, "BRIX Bot", RegistryValue::binary(*c.approved)).ok());
      }
    }
    if (c.marker) {
      ASSERT_TRUE(base::atomic_write(*f.env.config_dir / "launch-at-login-v1", *c.marker).ok());
    }
    // An entry left from an earlier run, naming another program: it must end up matching the
    // registry either way.
    ASSERT_TRUE(base::atomic_write(f.dir.path() / "autostart" / "dev.pelmo.vozev.desktop",
                                   "[Desktop Entry]\nType=Application\nName=BRIX Bot\nExec=/old/brix-bot --hidden\n")
                    .ok());

    // Capturing starts after the set-up, so the log holds only what the reconciliation writes.
    testkit::CapturedLog log;
    main::reconcile_launch_at_login(f.env);

    auto run = f.run_value();
    // The rows with a wrong type or a missing key all expect a registration, so the branches for
    // an unregistered entry need only text and absent.
    if (c.expect_registered_quoted) {
      ASSERT_TRUE(run.has_value());
      EXPECT_EQ(run->type, platform::RegistryType::string);
      EXPECT_EQ(run->text, kQuoted);
    } else if (c.run == Run::text) {
      EXPECT_EQ(run->text, "C:/old/brix.exe");  // left alone
    } else if (c.run == Run::absent) {
      EXPECT_FALSE(run.has_value());
    }
    EXPECT_EQ(f.marker(), c.expect_marker);
    // Comparing with the flag also proves that the line is missing in every row that does not
    // restore.
    EXPECT_EQ(log.contains(log::Level::Info,
                           "The \"Run BRIX Bot at login\" entry is gone but was last set to on; restoring it."),
              c.expect_restore_line);
    // The desktop starts the program at login exactly while the registry says the entry is on.
    if (main::get_launch_at_login(f.env)) {
      // The entry is compared as a parsed command, so the program is the bare path without quotes.
      EXPECT_EQ(f.login_entry(), (platform::LaunchCommand{kExe, {"--hidden"}}));
    } else {
      // In these rows the stale entry written above must have been deleted.
      EXPECT_EQ(f.login_entry(), std::nullopt);
    }
    // This leaves the rows whose value starts with 02 or 06. The 06 row shows a real rewrite,
    // since its first byte becomes 02.
    if (c.expect_registered_quoted && c.approved && !c.approved->empty() && (*c.approved)[0] != '\x03') {
      // A registration writes the on value where the key exists.
      EXPECT_EQ(f.registry->get_value(kUser, kApprovedKey, "BRIX Bot").value()->bytes, approved('\x02'));
    }
  }
}

TEST(LaunchAtLogin, RepairQuotesThePathAndKeepsTheSuffixOnlyWhenPresent) {
  // The path is quoted and the suffix stays outside the quotes. A value that already starts with a
  // quote is kept as it is, and an empty value becomes just a pair of quotes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/BRIX Bot/brix-bot --hidden", "\"/opt/BRIX Bot/brix-bot\" --hidden"},
      {"/opt/BRIX Bot/brix-bot", "\"/opt/BRIX Bot/brix-bot\""},
      {"\"/already quoted\" --hidden", "\"/already quoted\" --hidden"},
      {"", "\"\""},
  };
  for (const auto& [before, after] : cases) {
    SCOPED_TRACE(before);
    Fixture f;
    ASSERT_TRUE(f.registry->set_value(kUser, kRunKey, "BRIX Bot", RegistryValue::string(before)).ok());
    // The repair works on the stored text and does not put the running program in its place:
    // "/already quoted" survives although the fixture's executable is another path.
    main::repair_launch_at_login_entry(f.env);
    EXPECT_EQ(f.run_value()->text, after);
  }
}

TEST(LaunchAtLogin, SetTurnsOnAgainstASwitchOffAndOffRemovesTheEntry) {
  Fixture f;
  ASSERT_TRUE(f.registry->create_key(kUser, kRunKey).ok());
  // The program is switched off and has no Run value, a state that reconciliation would leave
  // alone. An explicit set must override it.
  ASSERT_TRUE(f.registry->set_value(kUser, kApprovedKey, "BRIX Bot", RegistryValue::binary(approved('\x03'))).ok());
  EXPECT_FALSE(main::get_launch_at_login(f.env));

  auto on = main::set_launch_at_login(f.env, true);
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_TRUE(*on);
  EXPECT_EQ(f.run_value()->text, kQuoted);
  EXPECT_EQ(f.marker(), "true\n");
  auto entry = base::read_file(f.dir.path() / "autostart" / "dev.pelmo.vozev.desktop");
  ASSERT_TRUE(entry.ok()) << entry.error();
  // The line feeds on both sides pin the whole Exec line, so nothing may stand before or after the
  // command.
  EXPECT_NE(entry->find("\nExec=\"/opt/BRIX Bot/brix-bot\" --hidden\n"), std::string::npos) << *entry;

  auto off = main::set_launch_at_login(f.env, false);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(*off);
  // Turning off deletes the Run value instead of only marking it as switched off.
  EXPECT_FALSE(f.run_value().has_value());
  EXPECT_EQ(f.marker(), "false\n");
  EXPECT_EQ(f.login_entry(), std::nullopt);
}

TEST(LaunchAtLogin, AFailedRegistrationIsTheAnswerAndLeavesTheMarker) {
  Fixture f;
  // The marker starts as "false", so a marker written before the registration had succeeded would
  // show up as "true".
  ASSERT_TRUE(base::atomic_write(*f.env.config_dir / "launch-at-login-v1", "false\n").ok());
  // A registry file that is not readable JSON: every write fails.
  ASSERT_TRUE(base::atomic_write(f.dir.path() / "registry" / "registry.json", "{broken").ok());
  auto on = main::set_launch_at_login(f.env, true);
  ASSERT_FALSE(on.ok());
  EXPECT_NE(on.error().find("registry.json"), std::string::npos) << on.error();
  EXPECT_EQ(f.marker(), "false\n");
}

TEST(LaunchAtLogin, MarkerReadsTrimmedAndWarnsOnAnythingElse) {
  // White space around the word is ignored but case is not, so "TRUE" is unset, as are an empty
  // file and "1".
  const std::vector<std::pair<std::string, main::LaunchMarker>> cases = {
      {"  true \n", main::LaunchMarker::on}, {"false", main::LaunchMarker::off},
      {"TRUE\n", main::LaunchMarker::unset}, {"", main::LaunchMarker::unset}, {"1\n", main::LaunchMarker::unset}};
  for (const auto& [content, expected] : cases) {
    SCOPED_TRACE(content);
    Fixture f;
    ASSERT_TRUE(base::atomic_write(*f.env.config_dir / "launch-at-login-v1", content).ok());
    testkit::CapturedLog log;
    EXPECT_EQ(main::read_launch_at_login_marker(f.env), expected);
    // For a file that exists, unset and the warning go together: neither may come without the
    // other.
    EXPECT_EQ(log.contains(log::Level::Warn, "Ignoring invalid launch-at-login preference"),
              expected == main::LaunchMarker::unset);
  }
  // A missing marker is also unset but logs nothing, because a first start is no fault.
  Fixture missing;
  testkit::CapturedLog log;
  EXPECT_EQ(main::read_launch_at_login_marker(missing.env), main::LaunchMarker::unset);
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
}  // namespace rorer_edazuri

namespace rorer_edazuri {
namespace {

TEST(LaunchAtLogin, ADamagedMarkerIsKeptAsideBeforeTheStartWritesItsOwn) {
  Fixture f;
  // The entry is on and the marker is unusable, so this follows the "on, no marker" row and ends
  // with "true\n". The old text must be saved before that write replaces it.
  ASSERT_TRUE(f.registry->set_value(kUser, kRunKey, "BRIX Bot", RegistryValue::string(kQuoted)).ok());
  const auto marker = *f.env.config_dir / "launch-at-login-v1";
  ASSERT_TRUE(base::atomic_write(marker, "maybe\n").ok());
  testkit::CapturedLog log;
  main::reconcile_launch_at_login(f.env);
  EXPECT_EQ(f.marker(), "true\n");
  EXPECT_EQ(testkit::read_file(base::damaged_path(marker)), "maybe\n");
  EXPECT_TRUE(log.contains(log::Level::Warn, base::damaged_path(marker).string()));
}

TEST(LaunchAtLogin, AnUnreadableStoreIsLoggedOnceAndLeftAsItIs) {
  Fixture f;
  const auto store = f.dir.path() / "registry" / platform::kRegistryFileName;
  // The number is well-formed JSON but too large for a double, so the store cannot be read
  // although its braces match.
  testkit::write_file(store, R"({"HKEY_CURRENT_USER":{"Software":{"x":{"type":"REG_DWORD","data":1e999}}}})");
  ASSERT_TRUE(base::atomic_write(*f.env.config_dir / "launch-at-login-v1", "true\n").ok());
  const platform::LaunchCommand at_login{kExe, {"--hidden"}};
  // The entry is in place beforehand, so a reconciliation that took an unreadable registry for
  // "off" would be caught deleting it.
  ASSERT_TRUE(platform::LoginStartEntry("dev.pelmo.vozev", f.dir.path() / "autostart").write("BRIX Bot", at_login).ok());
  testkit::CapturedLog log;
  main::reconcile_launch_at_login(f.env);
  EXPECT_EQ(f.login_entry(), at_login) << "a setting that cannot be read removes nothing";
  // The warnings are counted because a plain search would not notice the same one logged twice.
  auto warnings = 0;
  for (const auto& record : log.records()) {
    if (record.level == log::Level::Warn && record.message.find(store.string()) != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(log.contains(log::Level::Warn, "Launch at login is unavailable"));
  // The store must keep its exact bytes. Writing a new one over it would lose every other value in
  // it.
  EXPECT_EQ(testkit::read_file(store), R"({"HKEY_CURRENT_USER":{"Software":{"x":{"type":"REG_DWORD","data":1e999}}}})");
  EXPECT_EQ(f.marker(), "true\n");
}

}  // namespace
}  // namespace rorer_edazuri
