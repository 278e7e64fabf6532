#include "platform/process.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "platform/descriptor_limit.h"
#include "platform/detached_process.h"
#include "platform/job_supervisor.h"
#include "platform/process_table.h"
#include "support/process_helpers.h"
#include "support/temp_home.h"

namespace rorer_edazuri::platform {
namespace {

using namespace std::chrono_literals;

std::string read_all(base::UniqueFd fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

Child spawn_sh(const std::string& script, bool group = false) {
  Command command("/bin/sh");
  command.arg("-c").arg(script).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe).new_process_group(group);
  auto child = spawn(command);
  EXPECT_TRUE(child.ok()) << (child ? "" : child.error());
  return std::move(*child);
}

TEST(Spawn, PassesArgumentsEnvironmentEditsAndWorkingFolder) {
  testkit::TempDir dir;
  testkit::ScopedEnv env;
  env.set("BRIX_INHERITED", "from-parent");
  env.set("BRIX_REMOVED", "gone");
  Command command("sh");  // found through PATH
  command.arg("-c")
      .arg("printf '%s|%s|%s|%s|%s' \"$1\" \"$BRIX_INHERITED\" \"${BRIX_REMOVED-unset}\" \"$BRIX_SET\" \"$(pwd)\"")
      .arg("argv0")
      .arg("two words")
      .env("BRIX_SET", "first")
      .env("BRIX_SET", "second")
      .env_remove("BRIX_REMOVED")
      .current_dir(dir.path())
      .stdout_mode(Stdio::Pipe);
  EXPECT_EQ(command.effective_env("BRIX_SET"), "second");
  EXPECT_EQ(command.effective_env("BRIX_REMOVED"), std::nullopt);
  auto child = spawn(command);
  ASSERT_TRUE(child.ok()) << child.error();
  std::string out = read_all(child->take_stdout());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success());
  EXPECT_EQ(out, "two words|from-parent|unset|second|" + std::filesystem::canonical(dir.path()).string());
}

TEST(Spawn, ReportsMissingProgramAndMissingFolder) {
  auto missing = spawn(Command("/nonexistent/program"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file"), std::string::npos);

  Command in_missing_dir("/bin/true");
  in_missing_dir.current_dir("/nonexistent/folder");
  auto bad_dir = spawn(in_missing_dir);
  ASSERT_FALSE(bad_dir.ok());
  EXPECT_NE(bad_dir.error().find("/nonexistent/folder"), std::string::npos);
}

TEST(Spawn, ChildInheritsNoDescriptorsBeyondItsStreams) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately not close-on-exec
  Child child = spawn_sh("ls /proc/self/fd | wc -l");
  std::string out = read_all(child.take_stdout());
  ASSERT_TRUE(child.wait().ok());
  // 0, 1, 2 and the folder handle of ls itself.
  EXPECT_EQ(std::stoi(out), 4);
  ::close(fds[0]);
  ::close(fds[1]);
}

// Gives this process a soft limit of 1000 open files, then raises it as the shell does at start.
// False when the hard limit leaves nothing to raise.
bool given_1000_then_raised() {
  rlimit limit{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 1000) return false;
  limit.rlim_cur = 1000;
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  auto raised = raise_descriptor_limit();
  EXPECT_TRUE(raised.ok()) << raised.error();
  EXPECT_EQ(descriptor_limit()->soft, limit.rlim_max);
  return true;
}

TEST(Spawn, ProgramsGetTheOpenFileLimitTheProcessWasGiven) {
  if (!given_1000_then_raised()) GTEST_SKIP() << "the hard limit leaves nothing to raise";

  Child child = spawn_sh("ulimit -Sn");
  std::string out = read_all(child.take_stdout());
  ASSERT_TRUE(child.wait().ok());
  EXPECT_EQ(out, "1000\n");
  testkit::TempDir dir;
  auto written = dir.path() / "limit";
  ASSERT_TRUE(spawn_detached({"/bin/sh", {"-c", "ulimit -Sn > " + written.string() + ".part && mv " + written.string() +
                                                    ".part " + written.string()}, {}}));
  EXPECT_TRUE(testkit::eventually([&] { return base::read_file(written).value_or("") == "1000\n"; }, 20s));
}

// The supervisor program runs from the start to the end of the application: it too gets the
// limit the application was given, not the one it raised for itself.
TEST(Spawn, TheJobSupervisorGetsTheOpenFileLimitTheProcessWasGiven) {
  if (!given_1000_then_raised()) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  auto supervisor = JobSupervisor::start(JOB_SUPERVISOR_PROGRAM);
  ASSERT_TRUE(supervisor.ok()) << supervisor.error();
  const std::string proc = "/proc/" + std::to_string((*supervisor)->supervisor_pid());
  // "Max open files            1000                 1048576              files"
  std::ifstream limits(proc + "/limits");
  std::string line;
  std::string soft;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) soft = line.substr(26, line.find(' ', 26) - 26);
  }
  EXPECT_EQ(soft, "1000");
  // Still the supervisor it was: the program itself, holding its end of the pipe.
  auto image = process_image_path((*supervisor)->supervisor_pid());
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->filename(), kJobSupervisorProgramName);
  EXPECT_TRUE(std::filesystem::exists(proc + "/fd/3"));
  EXPECT_TRUE((*supervisor)->kill_on_close().value_or(false));
}

TEST(Spawn, WaitsAreBoundedAndStatusesDescribed) {
  Child sleeper = spawn_sh("sleep 30");
  auto early = sleeper.try_wait();
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(early->has_value());
  auto bounded = sleeper.wait_for(50ms);
  ASSERT_TRUE(bounded.ok());
  EXPECT_FALSE(bounded->has_value());
  ASSERT_TRUE(sleeper.kill().ok());
  auto killed = sleeper.wait_for(5s);
  ASSERT_TRUE(killed.ok() && killed->has_value());
  EXPECT_EQ((*killed)->to_text(), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(sleeper.kill().ok()) << "killing a reaped child is harmless";

  Child exits = spawn_sh("exit 3");
  auto status = exits.wait_for(5s);
  ASSERT_TRUE(status.ok() && status->has_value());
  EXPECT_EQ((*status)->to_text(), "exit code: 3");
}

TEST(ProcessTree, ConsoleBreakReachesTheWholeGroup) {
  // Pipeline members keep the default SIGINT action (background jobs of sh would ignore it).
  Child child = spawn_sh("sleep 30 | sleep 31", true);
  // The shell and both sleeps; on a busy machine the pipeline takes its time to start.
  std::vector<pid_t> members;
  for (int i = 0; i < 6000 && members.size() < 3; ++i) {
    std::this_thread::sleep_for(10ms);
    members = process_group_members(child.pid());
  }
  ASSERT_EQ(members.size(), 3u);
  ASSERT_TRUE(send_console_break(child.pid()).ok());
  auto status = child.wait_for(5s);
  ASSERT_TRUE(status.ok() && status->has_value());
  // The shell's end says nothing of when the other members act on the break.
  for (pid_t member : members) EXPECT_TRUE(testkit::eventually([&] { return !pid_alive(member); }, 60s)) << member;
}

TEST(ProcessTree, KillEndsDescendantsThatLeftTheGroupAndReapsOrphans) {
  ASSERT_TRUE(become_child_subreaper().ok());
  // The shell ignores SIGINT and starts a grandchild in a session of its own, outside the group.
  Child child = spawn_sh("trap '' INT; setsid sleep 30 & echo $!; wait", true);
  base::UniqueFd out = child.take_stdout();
  char buffer[32] = {};
  ASSERT_GT(::read(out.get(), buffer, sizeof buffer - 1), 0);
  pid_t grandchild = std::stoi(buffer);
  // Only once it has left the group is the kill's reach beyond the group put to the test.
  ASSERT_TRUE(testkit::eventually(
      [&] {
        auto entry = process_entry(grandchild);
        return entry && entry->group != child.pid();
      },
      60s));
  auto descendants = process_descendants(child.pid());
  EXPECT_NE(std::find(descendants.begin(), descendants.end(), grandchild), descendants.end());

  TreeKillReport report = kill_process_tree(child.pid());
  EXPECT_TRUE(report.all_gone);
  EXPECT_GE(report.signalled.size(), 2u);
  auto status = child.wait_for(5s);
  ASSERT_TRUE(status.ok() && status->has_value());
  EXPECT_FALSE(pid_alive(grandchild));
  EXPECT_TRUE(process_descendants(child.pid()).empty());
}

TEST(ProcessTree, KillTakesNothingOutsideTheFamily) {
  ASSERT_TRUE(become_child_subreaper().ok());
  // A neighbour started the same way, and its child: neither belongs to the family.
  Child neighbour = spawn_sh("sleep 30 & echo $!; exec sleep 30", true);
  base::UniqueFd neighbour_out = neighbour.take_stdout();
  pid_t neighbours_child = std::stoi(testkit::read_line(neighbour_out.get()));
  Child family = spawn_sh("sleep 30 & sleep 30 & wait", true);
  ASSERT_TRUE(testkit::eventually([&] { return process_group_members(family.pid()).size() == 3; }, 60s));

  TreeKillReport report = kill_process_tree(family.pid());
  EXPECT_TRUE(report.all_gone);
  EXPECT_EQ(report.signalled.size(), 3u);
  for (pid_t outsider : {neighbour.pid(), neighbours_child}) {
    EXPECT_EQ(std::count(report.signalled.begin(), report.signalled.end(), outsider), 0);
    EXPECT_TRUE(pid_alive(outsider));
  }
  (void)family.wait_for(5s);
  kill_process_tree(neighbour.pid());
  (void)neighbour.wait_for(5s);
  EXPECT_FALSE(pid_alive(neighbours_child));
}

TEST(ProcessInfo, ImageStartTimeParentAndLiveness) {
  auto spawned = spawn(Command("sleep").arg("30"));
  ASSERT_TRUE(spawned.ok());
  Child child = std::move(*spawned);
  auto image = process_image_path(child.pid());
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(image->filename(), "sleep");
  auto started = process_start_time(child.pid());
  ASSERT_TRUE(started.has_value());
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(*started, now, 5.0);
  EXPECT_EQ(process_parent(child.pid()), ::getpid());
  EXPECT_TRUE(pid_alive(child.pid()));
  ASSERT_TRUE(child.kill().ok());
  // Until reaped the child is a zombie, which counts as ended.
  EXPECT_TRUE(testkit::eventually([&] { return !pid_alive(child.pid()); }, 60s));
  ASSERT_TRUE(child.wait().ok());
  EXPECT_FALSE(process_image_path(child.pid()).ok());
  EXPECT_FALSE(pid_alive(0));
}

TEST(ProcessInfo, TheTableShowsCommandLineEnvironmentGroupAndStartOfAChild) {
  // cat reads its standard input first and waits there while we hold the pipe open, so the child
  // lives as long as the test needs it whatever its second argument names.
  auto spawned = spawn(Command("cat")
                           .arg("-")
                           .arg("with space")
                           .stdin_mode(Stdio::Pipe)
                           .env("BRIX_TABLE_PROBE", "a=b c")
                           .new_process_group());
  ASSERT_TRUE(spawned.ok());
  Child child = std::move(*spawned);
  // The command line is read once the child runs its program (before that it is ours, forked,
  // and may have as many arguments as the test's own).
  const std::vector<std::string> expected{"cat", "-", "with space"};
  std::optional<std::vector<std::string>> arguments;
  EXPECT_TRUE(testkit::eventually(
      [&] {
        arguments = process_command_line(child.pid());
        return arguments == expected;
      },
      60s))
      << testing::PrintToString(arguments);
  EXPECT_EQ(process_environment_value(child.pid(), "BRIX_TABLE_PROBE"), "a=b c");
  EXPECT_EQ(process_environment_value(child.pid(), "BRIX_TABLE_PROBE_NOT_SET"), std::nullopt);

  auto ids = process_ids();
  ASSERT_TRUE(ids.ok());
  EXPECT_NE(std::find(ids->begin(), ids->end(), child.pid()), ids->end());
  EXPECT_NE(std::find(ids->begin(), ids->end(), current_process_id()), ids->end());
  auto entry = process_entry(child.pid());
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->parent, current_process_id());
  EXPECT_EQ(entry->group, child.pid());
  EXPECT_FALSE(entry->ended());
  EXPECT_EQ(process_presence(child.pid()), ProcessPresence::present);
  EXPECT_GE(entry->start_ticks, process_entry(current_process_id())->start_ticks);
  auto listed = process_entries();
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const ProcessEntry& e) {
    return e.pid == child.pid() && e.start_ticks == entry->start_ticks;
  }));
  auto boot = boot_id();
  ASSERT_TRUE(boot.has_value());
  EXPECT_EQ(boot->size(), 36u) << *boot;
  EXPECT_EQ(boot_id(), boot);

  ASSERT_TRUE(child.kill().ok());
  ASSERT_TRUE(child.wait().ok());
  EXPECT_EQ(process_entry(child.pid()), std::nullopt);
  EXPECT_EQ(process_command_line(child.pid()), std::nullopt);
  EXPECT_EQ(process_presence(child.pid()), ProcessPresence::gone);
}

TEST(ProcessInfo, OrphanSweepLeavesOwnedChildrenAlone) {
  ASSERT_TRUE(become_child_subreaper().ok());
  Child owned = spawn_sh("exit 0");
  // A grandchild orphaned to us that exits at once becomes our zombie.
  Child parent = spawn_sh("sh -c 'sleep 0.05' & echo $!; exit 0");
  pid_t orphan = std::stoi(read_all(parent.take_stdout()));
  ASSERT_TRUE(parent.wait().ok());
  auto orphan_ended = [&] {
    std::ifstream stat("/proc/" + std::to_string(orphan) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && line.compare(close + 2, 1, "Z") == 0;
  };
  for (int i = 0; i < 6000 && !orphan_ended(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(orphan_ended());
  EXPECT_EQ(process_parent(orphan), ::getpid());
  // Nothing of ours saw that orphan start, so the first sweep leaves it to whoever else might
  // collect it (a library waits for its own children); the next sweep collects it.
  int reaped = reap_adopted_orphans();
  reaped += reap_adopted_orphans();
  EXPECT_GE(reaped, 1);
  auto status = owned.wait_for(2s);
  ASSERT_TRUE(status.ok() && status->has_value()) << "the owned child's status was kept for its handle";
  EXPECT_EQ((*status)->code, 0);
}

}  // namespace
}  // namespace rorer_edazuri::platform
