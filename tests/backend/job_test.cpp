#include <signal.h>

#include <gtest/gtest.h>

#include "app/backend/windows_job.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "support/capture_log.h"
#include "support/process_helpers.h"
#include "support/studio_standin.h"
#include "support/temp_home.h"

namespace rorer_edazuri::windows_job {
namespace {

using namespace std::chrono_literals;

struct Supervised {
  platform::Child app;
  pid_t child = 0;
};

// Another "application" process that starts a process group under its job: by default a shell
// pipeline of two processes.
Supervised start_app(const std::string& mode, std::vector<std::string> program = {"/bin/sh", "-c", "sleep 30 | sleep 31"},
                     std::size_t group_size = 3) {
  platform::Command command(BACKEND_HELPER);
  command.arg(mode).args(program).stdout_mode(platform::Stdio::Pipe);
  auto app = platform::spawn(command);
  EXPECT_TRUE(app.ok());
  Supervised s{std::move(*app), 0};
  auto out = s.app.take_stdout();
  s.child = std::stoi(testkit::read_line(out.get()));
  // A start, not a measure: on a busy machine the group may take its time to fill.
  EXPECT_TRUE(
      testkit::eventually([&] { return platform::process_group_members(s.child).size() == group_size; }, 60s));
  return s;
}

bool all_gone_within(const std::vector<pid_t>& members, std::chrono::milliseconds limit) {
  return testkit::eventually(
      [&] {
        for (pid_t m : members) {
          if (platform::pid_alive(m)) return false;
        }
        return true;
      },
      limit);
}

TEST(AppJob, ChildrenDieWithinTwoSecondsWhenTheApplicationIsKilled) {
  ASSERT_TRUE(platform::become_child_subreaper().ok());  // orphans come to us, so they can be counted
  Supervised s = start_app("supervised-spawn");
  auto members = platform::process_group_members(s.child);
  ASSERT_EQ(::kill(s.app.pid(), SIGKILL), 0);
  ASSERT_TRUE(s.app.wait().ok());
  EXPECT_TRUE(all_gone_within(members, 2s));
  platform::reap_adopted_orphans();
}

TEST(AppJob, StandInAndItsGrandchildDieWhenTheApplicationIsKilled) {
  ASSERT_TRUE(platform::become_child_subreaper().ok());
  testkit::TempHome home;
  testkit::install_standin(home.studio_home());
  home.env().set("STUDIO_STANDIN_FAULTS", "ignore_sigint,grandchild");
  std::uint16_t port = testkit::free_loopback_port();
  Supervised s = start_app("supervised-spawn",
                           {testkit::standin_python(home.studio_home()).string(), "-c",
                            "import sys; from vozev import app; sys.exit(app())", "studio", "--api-only", "-H",
                            "127.0.0.1", "-p", std::to_string(port)},
                           2);
  auto members = platform::process_group_members(s.child);
  ASSERT_EQ(::kill(s.app.pid(), SIGKILL), 0);
  ASSERT_TRUE(s.app.wait().ok());
  EXPECT_TRUE(all_gone_within(members, 2s));
  platform::reap_adopted_orphans();
}

TEST(AppJob, DisarmedJobLetsChildrenOutliveTheApplication) {
  ASSERT_TRUE(platform::become_child_subreaper().ok());
  Supervised s = start_app("supervised-spawn-disarmed");
  // The application's other children: the job's supervisor, which acts when the application dies.
  std::vector<platform::ProcessId> supervisors;
  for (const auto& entry : platform::process_entries()) {
    if (entry.parent == s.app.pid() && entry.pid != s.child) supervisors.push_back(entry.pid);
  }
  ASSERT_FALSE(supervisors.empty());
  // A program of its own, which maps none of the application's libraries, not a fork of it.
  for (auto supervisor : supervisors) {
    auto image = platform::process_image_path(supervisor);
    ASSERT_TRUE(image.ok()) << image.error();
    EXPECT_EQ(image->filename(), "brix-job");
  }
  ASSERT_EQ(::kill(s.app.pid(), SIGKILL), 0);
  ASSERT_TRUE(s.app.wait().ok());
  // Once the supervisor has ended it has done all it would do to the children.
  EXPECT_TRUE(all_gone_within(supervisors, 60s));
  platform::reap_adopted_orphans();
  EXPECT_TRUE(platform::pid_alive(s.child));
  platform::kill_process_tree(s.child);
  EXPECT_FALSE(platform::pid_alive(s.child));
}

// The job is made once per process, so its creation is watched in a process of its own: in this one
// an earlier test may have made it already.
TEST(AppJob, ItsCreationIsLoggedOnceInTheProcessThatMakesIt) {
  platform::Command command(BACKEND_HELPER);
  command.arg("app-job-twice").stdout_mode(platform::Stdio::Pipe);
  auto helper = platform::spawn(command);
  ASSERT_TRUE(helper.ok());
  const std::string output = testkit::read_all(helper->take_stdout().get(), 60s);
  auto status = helper->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success()) << output;
  const std::string line = "Child-process supervisor started: what the shell starts is ended with it, even if the shell crashes";
  const auto first = output.find(line);
  EXPECT_NE(first, std::string::npos) << output;
  EXPECT_EQ(output.find(line, first + 1), std::string::npos) << "a second call makes no second job:\n" << output;
}

TEST(AppJob, FlagCanBeClearedQueriedAndRearmed) {
  ASSERT_TRUE(app_job());
  testkit::CapturedLog log;
  EXPECT_EQ(kill_on_close_armed().value(), true);
  ASSERT_TRUE(suspend_job_cleanup().ok());
  EXPECT_EQ(kill_on_close_armed().value(), false);
  ASSERT_TRUE(rearm_job_cleanup().ok());
  EXPECT_EQ(kill_on_close_armed().value(), true);
  ASSERT_TRUE(rearm_job_cleanup().ok()) << "re-arming an armed job is harmless";
  int rearmed = 0;
  for (const auto& m : log.messages()) rearmed += m == "Child cleanup re-armed after the updater did not exit";
  EXPECT_EQ(rearmed, 2);
}

}  // namespace
}  // namespace rorer_edazuri::windows_job
