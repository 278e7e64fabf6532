#include "host/plugin_single_instance.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/headless/test_driver.h"
#include "support/process_helpers.h"
#include "support/temp_home.h"

namespace rorer_edazuri::host {
namespace {

using headless::HeadlessDriver;

struct Received {
  std::mutex mutex;
  std::vector<std::vector<std::string>> launches;
};

int run_second_launch(const std::vector<std::string>& extra) {
  std::vector<std::string> argv_strings{SINGLE_INSTANCE_CHILD};
  argv_strings.insert(argv_strings.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& arg : argv_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, ASecondLaunchHandsItsArgumentsOverAndExitsZero) {
  testkit::TempHome home;
  testkit::TempDir runtime;
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
  home.env().set("XDG_RUNTIME_DIR", runtime.path().string());
  home.env().set("BRIX_TEST_INSTANCE", "brix-test-instance");

  auto received = std::make_shared<Received>();
  Builder builder;
  builder.main_window(WindowConfig{.label = "main", .visible = false}, WebviewConfig{.label = "main", .url = "/index.html"});
  builder.plugin(make_single_instance_plugin(SingleInstanceOptions{
      .lock_name = "brix-test-instance",
      .args = {"brix-bot"},
      .on_second_instance =
          [received](AppHandle&, const std::vector<std::string>& args, const std::string&) {
            std::lock_guard<std::mutex> lock(received->mutex);
            received->launches.push_back(args);
          },
  }));
  builder.plugin(make_deep_link_plugin({"vozev"}, {"brix-bot"}));
  AclTable acl;
  acl.allowed["plugin:deep-link|get_current"] = {GrantEntry{.webviews = {"main"}}};
  builder.permissions(acl);
  auto driver = HeadlessDriver::start(std::move(builder));
  ASSERT_TRUE(driver) << driver.error();
  auto& d = **driver;
  auto none = d.invoke("plugin:deep-link|get_current");
  EXPECT_EQ(none.kind, IpcAnswer::Kind::json) << none.error;
  EXPECT_EQ(none.value, nullptr);

  EXPECT_EQ(run_second_launch({"vozev://open_from_hf?model=a/b"}), 0);
  auto link = d.wait_for_event(std::string(kDeepLinkEvent));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->payload, base::Json::array({"vozev://open_from_hf?model=a/b"}));
  EXPECT_EQ(d.invoke("plugin:deep-link|get_current").value, base::Json::array({"vozev://open_from_hf?model=a/b"}));
  // Two extra arguments are handed over too, but are no deep link.
  EXPECT_EQ(run_second_launch({"vozev://run", "--hidden"}), 0);
  // The instance acknowledges a hand-over before its listener posts it to the loop, so the launch
  // may have exited before the loop holds it: wait for it rather than flush.
  auto launches = [&] {
    std::lock_guard<std::mutex> lock(received->mutex);
    return received->launches.size();
  };
  ASSERT_TRUE(testkit::eventually([&] { return launches() == 2; }, headless::kDriverWaitLimit)) << launches();
  {
    std::lock_guard<std::mutex> lock(received->mutex);
    EXPECT_EQ(received->launches[0].at(1), "vozev://open_from_hf?model=a/b");
    EXPECT_EQ(received->launches[1].size(), 3u);
  }
  int links = 0;
  for (const auto& event : d.events()) links += event.event == kDeepLinkEvent;
  EXPECT_EQ(links, 1);
}

TEST(SingleInstance, TheFirstLaunchBecomesTheInstance) {
  testkit::TempHome home;
  testkit::TempDir runtime;
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
  home.env().set("XDG_RUNTIME_DIR", runtime.path().string());
  home.env().set("BRIX_TEST_INSTANCE", "brix-test-alone");
  EXPECT_EQ(run_second_launch({}), 4);  // its later plugins ran: nobody to hand over to
}

TEST(SingleInstance, ARestartReleasesTheClaimAsItsLoopEnds) {
  testkit::TempHome home;
  testkit::TempDir runtime;
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
  home.env().set("XDG_RUNTIME_DIR", runtime.path().string());
  home.env().set("BRIX_TEST_INSTANCE", "brix-test-restart");

  Builder builder;
  builder.main_window(WindowConfig{.label = "main", .visible = false}, WebviewConfig{.label = "main", .url = "/index.html"});
  builder.plugin(make_single_instance_plugin(SingleInstanceOptions{.lock_name = "brix-test-restart", .args = {"brix-bot"}}));
  auto driver = HeadlessDriver::start(std::move(builder));
  ASSERT_TRUE(driver) << driver.error();
  auto& d = **driver;
  ASSERT_EQ(run_second_launch({}), 0);  // while it runs, a launch hands over

  // The restarting run lets go of the claim as its loop ends: a launch made while the leaving
  // application still exists becomes the instance instead of handing its launch to it.
  d.app().restart();
  ASSERT_TRUE(d.wait_for_exit());
  ASSERT_TRUE(d.app().restart_requested());
  EXPECT_EQ(run_second_launch({}), 4);
}

TEST(DeepLinks, SchemeMatchIgnoresCaseOfTheSchemeOnly) {
  DeepLinks links({"vozev"});
  EXPECT_TRUE(links.accepts("vozev://run"));
  EXPECT_TRUE(links.accepts("VOZEV://run"));
  EXPECT_FALSE(links.accepts("vozevx://run"));
  EXPECT_FALSE(links.accepts("vozev"));
  EXPECT_FALSE(links.accepts("https://vozev/"));
  EXPECT_FALSE(links.accepts("vozev://[run"));  // no URL at all
}

}  // namespace
}  // namespace rorer_edazuri::host
