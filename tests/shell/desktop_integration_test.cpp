// The shell's records with the desktop, through the real start-up on the headless back end: the
// login start entry that follows the launch-at-login setting, and the vozev link registration,
// whose command line, run as a desktop runs it, hands the link to the running instance.

#include <gtest/gtest.h>

#include "app/main/link_scheme.h"
#include "base/fs.h"
#include "platform/desktop_integration.h"
#include "platform/process.h"
#include "shell_test_support.h"
#include "support/capture_log.h"
#include "support/temp_home.h"

namespace rorer_edazuri {
namespace {

using base::Json;

TEST(DesktopIntegration, TheLoginStartEntryAppearsAndGoesWithTheSetting) {
  testkit::TempHome home;
  // Last set to on, and the entry gone: the start restores both.
  testkit::write_file(home.config_dir() / "dev.pelmo.vozev" / "launch-at-login-v1", "true\n");
  auto driver = testkit::start_shell();
  platform::LoginStartEntry entry("dev.pelmo.vozev");
  EXPECT_EQ(entry.path().value(), home.config_dir() / "autostart" / "dev.pelmo.vozev.desktop");
  auto started = entry.read();
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(started->has_value());
  EXPECT_EQ(**started, (platform::LaunchCommand{platform::running_executable().value(), {"--hidden"}}));
  EXPECT_EQ(driver->invoke("get_launch_at_login").value, true);

  EXPECT_EQ(driver->invoke("set_launch_at_login", Json{{"enabled", false}}).value, false);
  EXPECT_FALSE(std::filesystem::exists(*entry.path()));
  EXPECT_EQ(driver->invoke("set_launch_at_login", Json{{"enabled", true}}).value, true);
  EXPECT_TRUE(entry.read().value().has_value());
}

TEST(DesktopIntegration, TheLinkHandlerRunAsTheDesktopRunsItHandsTheLinkOver) {
  testkit::TempHome home;
  std::filesystem::create_directories(home.home() / "run");
  std::filesystem::permissions(home.home() / "run", std::filesystem::perms::owner_all);
  testkit::CapturedLog log;
  auto driver = testkit::start_shell();
  // The start registered the running program for vozev: links.
  const auto ours = main::link_scheme_handler("dev.pelmo.vozev", "BRIX Bot", platform::running_executable().value());
  EXPECT_TRUE(platform::scheme_handler_registered(ours));
  EXPECT_EQ(platform::default_handler("x-scheme-handler/vozev").value(), "dev.pelmo.vozev-url-handler.desktop");
  EXPECT_TRUE(log.contains(log::Level::Info, "to open vozev: links"));

  // The shell's own executable registered the same way, then started as a desktop starts a
  // handler: its Exec line with the link in place of %u.
  ASSERT_TRUE(platform::register_scheme_handler(main::link_scheme_handler("dev.pelmo.vozev", "BRIX Bot", BRIX_BOT_EXE)).ok());
  auto values = platform::desktop_entry_values(
      testkit::read_file(home.data_dir() / "applications" / "dev.pelmo.vozev-url-handler.desktop"));
  auto words = platform::parse_desktop_exec_value(values["Exec"]);
  ASSERT_TRUE(words.ok()) << words.error();
  const std::string link = "vozev://open_from_hf?model=org/model&file=a.gguf";
  for (auto& word : *words) {
    if (word == "%u") word = link;
  }
  platform::Command second((*words)[0]);
  second.args(std::vector<std::string>(words->begin() + 1, words->end())).env("BRIX_HOST_BACKEND", "headless");
  second.stdout_mode(platform::Stdio::Null).stderr_mode(platform::Stdio::Null);
  auto child = platform::spawn(second);
  ASSERT_TRUE(child.ok()) << child.error();
  auto ended = child->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(ended.ok() && ended->has_value()) << "the second launch did not end";
  EXPECT_TRUE((*ended)->success()) << (*ended)->to_text();

  auto event = driver->wait_for_event("deep-link://new-url");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->payload, Json::array({link}));
  EXPECT_EQ(driver->invoke("plugin:deep-link|get_current").value, Json::array({link}));
}

}  // namespace
}  // namespace rorer_edazuri
