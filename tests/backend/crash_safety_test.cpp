// Nothing the backend starts outlives the shell's hold on it: after every way a backend can end
// (an HTTP stop, a console break, a crash of its own, the shell killed), no process of its tree
// is alive a moment later, a grandchild in the backend's group and one that made a session of
// its own (setsid) alike. The tree is recorded by walking /proc from the backend again and again
// while it runs, so whatever it started is counted, not only what was there at one look.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/backend/backend_stop.h"
#include "app/backend/windows_job.h"
#include "backend/backend_fixture.h"
#include "platform/process.h"
#include "platform/process_family.h"
#include "support/capture_log.h"
#include "support/loopback_server.h"
#include "support/process_helpers.h"

namespace rorer_edazuri::process {
namespace {

using namespace std::chrono_literals;
using testkit::BackendApp;

// The start time of a process in clock ticks after boot, from /proc/<pid>/stat; 0 when it is gone.
unsigned long long start_ticks(pid_t pid, char* state = nullptr) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  for (int index = 0; rest >> field; ++index) {
    if (index == 0 && state != nullptr) *state = field[0];
    if (index == 19) return std::stoull(field);
  }
  return 0;
}

// Records every process of a tree, by id and start time, until it is stopped.
class TreeRecorder {
 public:
  explicit TreeRecorder(pid_t root) : root_(root), root_start_(start_ticks(root)) {
    thread_ = std::thread([this] {
      while (!done_) {
        look();
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~TreeRecorder() { finish(); }
  void finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void add(pid_t pid) {
    std::lock_guard lock(mutex_);
    if (auto start = start_ticks(pid)) seen_.emplace(pid, start);
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  // The recorded processes that are still there and not ended.
  std::vector<pid_t> alive() {
    std::lock_guard lock(mutex_);
    std::vector<pid_t> out;
    for (const auto& [pid, start] : seen_) {
      char state = '?';
      if (start_ticks(pid, &state) == start && state != 'Z' && state != 'X') out.push_back(pid);
    }
    return out;
  }

 private:
  void look() {
    // Only while the root is still the backend: once it was collected, its id may be given to an
    // unrelated process, whose tree is none of the backend's.
    if (start_ticks(root_) != root_start_) return;
    std::vector<pid_t> tree = platform::process_descendants(root_);
    tree.push_back(root_);
    for (pid_t pid : tree) add(pid);
  }
  pid_t root_;
  unsigned long long root_start_;
  std::mutex mutex_;
  std::map<pid_t, unsigned long long> seen_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The survivors with their command lines, for the failure message.
std::string describe(const std::vector<pid_t>& pids) {
  std::string text;
  for (pid_t pid : pids) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string command((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(command.begin(), command.end(), '\0', ' ');
    char state = '?';
    start_ticks(pid, &state);
    text += std::to_string(pid) + " (state " + std::string(1, state) + ", parent " +
            std::to_string(platform::process_parent(pid).value_or(0)) + ", test process " + std::to_string(::getpid()) +
            "): " + command + "\n";
  }
  return text;
}

// Whether the recorded tree is gone. Its end has been ordered by the time this is asked (the stop
// returned, the crash was announced, the shell was killed): what is left is the machine letting
// killed processes go, which the shell itself allows the family's end limit for, loaded or not.
bool tree_gone(TreeRecorder& recorder) {
  recorder.finish();
  return testkit::eventually([&] { return recorder.alive().empty(); }, platform::kFamilyEndLimit.get());
}

pid_t grandchild_of(BackendApp& app) {
  pid_t found = 0;
  testkit::eventually(
      [&] {
        for (const auto& e : app.events("server-log")) {
          std::string line = e.payload.get<std::string>();
          if (line.rfind("GRANDCHILD_PID=", 0) == 0) found = std::stoi(line.substr(15));
        }
        return found != 0;
      },
      60s);
  return found;
}

// A stand-in with a grandchild, spawned as the shell spawns it, its tree recorded from the start.
struct RecordedBackend {
  RecordedBackend(BackendApp& app, const std::string& faults, std::uint16_t port = testkit::free_loopback_port()) {
    app.home.env().set("STUDIO_STANDIN_FAULTS", faults);
    auto spawned = spawn_backend(app.context, port);
    if (!spawned) throw std::runtime_error(spawned.error());
    pid = static_cast<pid_t>(*app.backend_pid());
    recorder.emplace(pid);
    grandchild = grandchild_of(app);
    recorder->add(grandchild);
  }
  pid_t pid = 0;
  pid_t grandchild = 0;
  std::optional<TreeRecorder> recorder;
};

const char* const kGrandchildren[] = {"grandchild", "grandchild_setsid"};

TEST(CrashSafety, NothingOutlivesAnHttpStop) {
  for (std::string kind : kGrandchildren) {
    SCOPED_TRACE(kind);
    BackendApp app;
    testkit::CapturedLog log;
    RecordedBackend backend(app, kind);
    ASSERT_NE(backend.grandchild, 0);
    ASSERT_TRUE(app.driver->wait_for_event("server-port").has_value());
    ASSERT_TRUE(stop_backend(*app.state, *app.shutdown, app.diagnostics.get(), false).ok());
    EXPECT_TRUE(log.contains(log::Level::Info, "Spawned backend exact-port HTTP shutdown requested on port "));
    EXPECT_TRUE(tree_gone(*backend.recorder)) << describe(backend.recorder->alive());
  }
}

TEST(CrashSafety, NothingOutlivesAConsoleBreakStop) {
  for (std::string kind : kGrandchildren) {
    SCOPED_TRACE(kind);
    BackendApp app;
    testkit::CapturedLog log;
    // Without a validated port the stop goes straight to the console break, which the backend
    // obeys and its grandchild ignores.
    RecordedBackend backend(app, kind + ",no_port");
    ASSERT_NE(backend.grandchild, 0);
    ASSERT_TRUE(stop_backend(*app.state, *app.shutdown, app.diagnostics.get(), false).ok());
    EXPECT_FALSE(log.contains("force killing")) << "the backend itself obeyed the break";
    EXPECT_TRUE(tree_gone(*backend.recorder)) << describe(backend.recorder->alive());
  }
}

TEST(CrashSafety, NothingOutlivesACrashOfTheBackend) {
  // A port taken by someone else makes the backend fail at once, right after it started its
  // grandchild: nothing of ours has had a look at its tree yet.
  testkit::LoopbackServer taken([](const testkit::SeenRequest&) { return testkit::LoopbackServer::answer(404, "No", ""); });
  struct Row {
    std::string faults;
    bool port_taken;
  };
  for (const Row& row : {Row{"grandchild,exit_after=1", false}, Row{"grandchild_setsid,exit_after=1", false},
                         Row{"grandchild_setsid", true}}) {
    SCOPED_TRACE(row.faults + (row.port_taken ? " on a taken port" : ""));
    BackendApp app;
    RecordedBackend backend(app, row.faults, row.port_taken ? taken.port() : testkit::free_loopback_port());
    ASSERT_NE(backend.grandchild, 0);
    ASSERT_TRUE(app.driver->wait_for_event("server-crashed").has_value());
    EXPECT_TRUE(tree_gone(*backend.recorder)) << describe(backend.recorder->alive());
  }
}

// Another "shell" runs the stand-in as the shell does and is then killed; its supervisor ends the
// backend's tree. With "exit_after" the backend has crashed (and been collected) before the kill.
TEST(CrashSafety, NothingOutlivesTheShellKilled) {
  testkit::LoopbackServer taken([](const testkit::SeenRequest&) { return testkit::LoopbackServer::answer(404, "No", ""); });
  struct Row {
    std::string faults;
    bool port_taken;  // the backend fails at once, right after it started its grandchild
  };
  for (const Row& row : {Row{"grandchild", false}, Row{"grandchild_setsid", false}, Row{"grandchild,exit_after=1", false},
                         Row{"grandchild_setsid,exit_after=1", false}, Row{"grandchild_setsid", true}}) {
    const std::string& faults = row.faults;
    SCOPED_TRACE(faults + (row.port_taken ? " on a taken port" : ""));
    testkit::TempHome home;
    testkit::install_standin(home.studio_home());
    home.env().set("STUDIO_STANDIN_FAULTS", faults);
    platform::Command command(BACKEND_HELPER);
    command.arg("supervised-backend")
        .args({testkit::standin_python(home.studio_home()).string(), "-c",
               "import sys; from vozev import app; sys.exit(app())", "studio", "--api-only", "-H", "127.0.0.1",
               "-p", row.port_taken ? std::to_string(taken.port()) : "0"})
        .stdout_mode(platform::Stdio::Pipe);
    auto shell = platform::spawn(command);
    ASSERT_TRUE(shell.ok()) << shell.error();
    base::UniqueFd out = shell->take_stdout();
    pid_t backend = std::stoi(testkit::read_line(out.get(), 60s));
    TreeRecorder recorder(backend);
    pid_t grandchild = 0;
    bool crashes = row.port_taken || faults.find("exit_after") != std::string::npos;
    for (int line = 0; line < 50 && grandchild == 0; ++line) {
      std::string text = testkit::read_line(out.get(), 60s);
      if (text.rfind("GRANDCHILD_PID=", 0) == 0) grandchild = std::stoi(text.substr(15));
    }
    ASSERT_NE(grandchild, 0);
    recorder.add(grandchild);
    if (crashes) {
      // The shell collected its crashed backend; the grandchild is still running.
      ASSERT_TRUE(testkit::eventually([&] { return start_ticks(backend) == 0; }, 60s));
      EXPECT_TRUE(platform::pid_alive(grandchild));
    }
    ASSERT_EQ(::kill(shell->pid(), SIGKILL), 0);
    ASSERT_TRUE(shell->wait().ok());
    EXPECT_TRUE(tree_gone(recorder)) << describe(recorder.alive());
    platform::reap_adopted_orphans();
  }
}

// Processes other than zombies whose environment holds `entry`.
std::vector<pid_t> carrying(const std::string& entry) {
  std::vector<pid_t> found;
  for (const auto& item : std::filesystem::directory_iterator("/proc")) {
    std::string name = item.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(item.path() / "environ", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    char state = '?';
    pid_t pid = std::stoi(name);
    if (text.find(entry) != std::string::npos && start_ticks(pid, &state) != 0 && state != 'Z') found.push_back(pid);
  }
  return found;
}

// A shell killed while its threads start children: a child between its start and its
// registration must not outlive it either. Such a child holds copies of the shell's pipes until
// it runs its program (another child's go pipe, the supervisor's pipe), so one left waiting would
// keep the supervisor from ever seeing the shell's end.
TEST(CrashSafety, NothingOutlivesTheShellKilledWhileItStartsChildren) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string entry = "BRIX_TEST_SPAWNING=" + std::to_string(::getpid()) + "-" + std::to_string(round);
    platform::Command command(BACKEND_HELPER);
    command.arg("spawning-threads").env("BRIX_TEST_SPAWNING", entry.substr(entry.find('=') + 1));
    command.stdout_mode(platform::Stdio::Pipe).stdin_mode(platform::Stdio::Null);
    auto shell = platform::spawn(command);
    ASSERT_TRUE(shell.ok()) << shell.error();
    base::UniqueFd out = shell->take_stdout();
    ASSERT_EQ(testkit::read_line(out.get(), 60s), "spawning");
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
    ASSERT_EQ(::kill(shell->pid(), SIGKILL), 0);
    ASSERT_TRUE(shell->wait().ok());
    // The supervisor kills them once the shell has gone; what is left is the machine letting them
    // go, which the shell allows the family's end limit for, loaded or not (as in tree_gone).
    EXPECT_TRUE(testkit::eventually([&] { return carrying(entry).empty(); }, platform::kFamilyEndLimit.get()))
        << describe(carrying(entry));
    for (pid_t pid : carrying(entry)) ::kill(pid, SIGKILL);
    platform::reap_adopted_orphans();
  }
}

// An orphan handed to the shell that ends by itself is collected by the shell's sweep.
TEST(CrashSafety, AnOrphanThatEndsLeavesNoZombie) {
  base::ScopedTimeLimit tick(platform::kFamilySweepTick, 50ms);
  ASSERT_TRUE(windows_job::app_job());
  platform::Command command("/bin/sh");
  command.args({"-c", "sleep 0.2 & echo $!; exit 0"})
      .new_process_group()
      .stdin_mode(platform::Stdio::Null)
      .stdout_mode(platform::Stdio::Pipe);
  auto child = platform::spawn(command);
  ASSERT_TRUE(child.ok());
  auto out = child->take_stdout();
  const pid_t orphan = std::stoi(testkit::read_line(out.get(), 60s));
  ASSERT_TRUE(child->wait().ok());
  auto zombies = [] {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = std::stoi(name);
      char state = '?';
      if (start_ticks(pid, &state) != 0 && state == 'Z' && platform::process_parent(pid) == ::getpid()) {
        found.push_back(pid);
      }
    }
    return found;
  };
  // Once the orphan has ended, the sweep collects it: it is neither running nor left as a zombie.
  EXPECT_TRUE(testkit::eventually([&] { return !platform::process_entry(orphan).has_value(); }, 60s))
      << "the orphan " << orphan << " was not collected";
  EXPECT_TRUE(testkit::eventually([&] { return zombies().empty(); }, 60s)) << testing::PrintToString(zombies());
}

}  // namespace
}  // namespace rorer_edazuri::process
