// Every file the shell reads or opens at start-up, damaged in each way a hostile or broken system
// can damage it, fed through the real start-up of the brix-bot executable on the headless back
// end in a temporary HOME, run as an unprivileged user (where the test runs as root, the shell
// runs as "nobody", so that a file without read permission really cannot be read). For each: the
// shell finishes its start-up, answers SIGTERM with its exit line and ends with exit code 0, and a
// file outside its folders that a symbolic link points at stays as it was.
//
// The build folder may lie where "nobody" cannot enter (a clone in root's home or in a private
// folder), so the shell runs from a copy inside the test's own folder, which that user owns.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/process_helpers.h"
#include "support/temp_home.h"

namespace rorer_edazuri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loaded 2-core machine can take long to start the process, and to let it run once it has the
// signal: these limits only keep a shell that never answers from hanging the test. How fast the
// exit is on a quiet machine is for the benchmarks to measure.
constexpr std::chrono::seconds kReadyLimit{60};
constexpr std::chrono::seconds kAnswerLimit{30};
constexpr std::chrono::seconds kTeardownLimit{30};
constexpr std::string_view kReadyLine = "Setup finished; the shell is running";
constexpr std::string_view kExitLine = "Vozev desktop app exiting with code 0";
constexpr uid_t kNobody = 65534;

enum class Damage { empty, truncated_json, number_overflow, wrong_types, huge, folder, pipe, link_outside, unreadable };

const std::vector<Damage> kAllDamage = {Damage::empty,       Damage::truncated_json, Damage::number_overflow,
                                        Damage::wrong_types, Damage::huge,           Damage::folder,
                                        Damage::pipe,        Damage::link_outside,   Damage::unreadable};

std::string damage_name(Damage damage) {
  switch (damage) {
    case Damage::empty: return "empty";
    case Damage::truncated_json: return "truncated JSON";
    case Damage::number_overflow: return "1e999";
    case Damage::wrong_types: return "wrong types";
    case Damage::huge: return "100 MB";
    case Damage::folder: return "a folder";
    case Damage::pipe: return "a named pipe";
    case Damage::link_outside: return "a link to a file outside";
    case Damage::unreadable: return "no read permission";
  }
  return "?";
}

// Damage that makes a file unusable whatever its kind.
const std::set<Damage> kBroken = {Damage::huge, Damage::folder, Damage::pipe, Damage::link_outside, Damage::unreadable};
const std::set<Damage> kBrokenButSize = {Damage::folder, Damage::pipe, Damage::link_outside, Damage::unreadable};
const std::set<Damage> kEveryDamage(kAllDamage.begin(), kAllDamage.end());
const std::set<Damage> kAllButEmpty = [] {
  std::set<Damage> all = kEveryDamage;
  all.erase(Damage::empty);
  return all;
}();

// The user the shell runs as (see run_shell): some of its files carry the user's id in their name.
uid_t shell_uid() { return ::geteuid() == 0 ? kNobody : ::geteuid(); }

struct StartupFile {
  const char* name;        // the test's name
  std::string path;        // below HOME
  std::set<Damage> logged;  // damage after which the output names the file
  std::set<Damage> set_aside;  // damage after which the file is found at "<path>.damaged"
  const char* also_folder = nullptr;  // a folder (below HOME) that must exist for the file to be read
};

std::string case_name(const testing::TestParamInfo<StartupFile>& info) { return info.param.name; }
void PrintTo(const StartupFile& file, std::ostream* out) { *out << file.path; }

const StartupFile kStartupFiles[] = {
    {"GpuSetting", ".config/dev.pelmo.vozev/gpu-rendering-v1", kEveryDamage, {}},
    {"WindowState", ".config/dev.pelmo.vozev/.window-state.json", kEveryDamage, kEveryDamage},
    {"LayoutMarker", ".config/dev.pelmo.vozev/app-layout-initialized-v1", kEveryDamage, {}},
    {"CloseToTray", ".config/dev.pelmo.vozev/close-to-tray-v1", kEveryDamage, {}},
    {"LaunchAtLoginMarker", ".config/dev.pelmo.vozev/launch-at-login-v1", kEveryDamage, {}},
    {"InAppRelaunchMarker", ".config/dev.pelmo.vozev/in-app-relaunch-v1", {}, {}},
    {"RegistryStore", ".config/brix-registry/registry.json", kEveryDamage, {Damage::empty}},
    {"RegistryLock", ".config/brix-registry/registry.json.lock", kBrokenButSize, kBrokenButSize},
    {"StudioHomePointer", ".vozev-ai/desktop_studio_home", kAllButEmpty, {}},
    {"LogFile", ".vozev-ai/studio/tauri.log", kBrokenButSize, kBrokenButSize},
    {"OwnershipRecord", ".vozev-ai/studio/run/desktop_backend.json", kEveryDamage, {}},
    {"InstallId", ".vozev-ai/studio/share/studio_install_id",
     {Damage::truncated_json, Damage::number_overflow, Damage::wrong_types, Damage::huge, Damage::folder, Damage::pipe,
      Damage::link_outside, Damage::unreadable},
     {}},
    {"WebviewCacheMarker", ".local/share/dev.pelmo.vozev/.webview-cache-cleared", kBroken, kBroken},
    {"WebviewCacheLock", ".local/share/dev.pelmo.vozev/.webview-cache-lock", kBrokenButSize, kBrokenButSize},
    {"StagedUpdateRecord", ".vozev-ai/studio/.update-prev/PENDING.json", kEveryDamage, {}},
    // The backend may be between creating its pid file and writing it: an empty one is no damage.
    {"StudioPid", ".vozev-ai/studio/studio.pid", kAllButEmpty, {}, ".vozev-ai/studio/.update-prev"},
    {"LinkHandlerEntry", ".local/share/applications/dev.pelmo.vozev-url-handler.desktop", kBroken, kBroken},
    {"DesktopDefaults", ".config/mimeapps.list", kBroken, {}},
    {"LoginStartEntry", ".config/autostart/dev.pelmo.vozev.desktop", {}, {}},
    {"SingleInstanceLock", "run/dev.pelmo.vozev-single-instance.lock", kBrokenButSize, kBrokenButSize},
    {"SingleInstanceSocket", "run/dev.pelmo.vozev-single-instance.sock", kEveryDamage, kEveryDamage},
    {"RuntimeLock", "run/Global-VozevStudioManagedEnvironment-" + std::to_string(shell_uid()) + ".lock", kBrokenButSize,
     kBrokenButSize},
};

void make_damaged(const fs::path& path, Damage damage, const fs::path& outside) {
  fs::create_directories(path.parent_path());
  switch (damage) {
    case Damage::empty: testkit::write_file(path, ""); break;
    case Damage::truncated_json: testkit::write_file(path, R"({"main":{"width":7)"); break;
    case Damage::number_overflow: testkit::write_file(path, R"({"schema_version":1,"generation":1e999})"); break;
    case Damage::wrong_types: testkit::write_file(path, R"({"main":[true],"schema_version":"1","HKEY_CURRENT_USER":7})"); break;
    case Damage::huge:
      testkit::write_file(path, "");
      fs::resize_file(path, 100u << 20);  // sparse: costs no disk
      break;
    case Damage::folder: fs::create_directory(path); break;
    case Damage::pipe: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Damage::link_outside: fs::create_symlink(outside, path); break;
    case Damage::unreadable:
      testkit::write_file(path, "x");
      fs::permissions(path, fs::perms::none);
      break;
  }
}

// Hands the whole tree to the unprivileged user the shell runs as.
void give_to(const fs::path& root, uid_t uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
  }
}

struct ShellRun {
  std::string start_failure;  // why the program could not be started at all
  bool ready = false;
  bool answered = false;  // the exit line came within kAnswerLimit of SIGTERM
  std::string output;
  std::optional<int> exit_code;  // none: still running after the limit, or ended by a signal
};

// Reads lines until one holds `wanted`, the stream ends or `limit` passes.
bool read_until(int fd, std::string_view wanted, std::chrono::milliseconds limit, std::string& output) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::string line = testkit::read_line(fd, left);
    if (line.empty()) {
      std::this_thread::sleep_for(5ms);  // the stream may have ended: nothing more will come
      continue;
    }
    output += line + "\n";
    if (line.find(wanted) != std::string::npos) return true;
  }
  return false;
}

// The shell in a folder of its own that every user may enter: a second name for the built file
// where the file system allows one, else a copy.
class ShellCopy {
 public:
  ShellCopy() {
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    std::error_code ec;
    fs::create_hard_link(BRIX_BOT_EXE, path_, ec);
    if (ec) fs::copy_file(BRIX_BOT_EXE, path_);
  }
  const fs::path& path() const { return path_; }

 private:
  testkit::TempDir dir_;
  fs::path path_ = dir_.path() / "brix-bot";
};

constexpr std::string_view kExecFailed = "exec failed: ";

// Starts the shell as `uid` (when the test is root), waits for its last start-up line, sends SIGTERM
// and waits for the exit.
ShellRun run_shell(const fs::path& exe_path, const fs::path& home, bool drop_to_nobody) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                  "XDG_RUNTIME_DIR=" + (home / "run").string(), "BRIX_HOST_BACKEND=headless",
                                  // its progress is read on its terminal: the log file may be the damaged one
                                  "BRIX_TERMINAL_LOG=info"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string exe = exe_path.string();
  // Prepared before the fork: the child only writes it.
  const std::string exec_failed = std::string(kExecFailed) + exe + ": ";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (drop_to_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) _exit(126);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    ::execve(exe.c_str(), argv, envp.data());
    const char* why = ::strerror(errno);
    (void)!::write(2, exec_failed.data(), exec_failed.size());
    (void)!::write(2, why, ::strlen(why));
    (void)!::write(2, "\n", 1);
    _exit(127);
  }
  ::close(out[1]);
  ShellRun run;
  auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::string line = testkit::read_line(out[0], left);
    if (line.empty() && ::waitpid(pid, nullptr, WNOHANG) == pid) {
      ::close(out[0]);
      return run;  // ended during start-up (reaped: no exit code to report)
    }
    if (line.starts_with(kExecFailed)) run.start_failure = line.substr(kExecFailed.size());
    run.output += line + "\n";
    if (line.find(kReadyLine) != std::string::npos) {
      run.ready = true;
      break;
    }
  }
  ::kill(pid, SIGTERM);
  run.answered = read_until(out[0], kExitLine, kAnswerLimit, run.output);
  int status = 0;
  bool ended = false;
  auto teardown = std::chrono::steady_clock::now() + kTeardownLimit;
  while (!ended && std::chrono::steady_clock::now() < teardown) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(5ms);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  }
  run.output += testkit::read_all(out[0], 1s);
  ::close(out[0]);
  return run;
}

class HostileStartupFile : public testing::TestWithParam<StartupFile> {
 protected:
  static void SetUpTestSuite() { shell_ = new ShellCopy(); }
  static void TearDownTestSuite() {
    delete shell_;
    shell_ = nullptr;
  }
  static ShellCopy* shell_;
};
ShellCopy* HostileStartupFile::shell_ = nullptr;

TEST_P(HostileStartupFile, StartsEndsOnSigtermAndWritesNothingOutside) {
  const StartupFile& file = GetParam();
  const bool root = ::geteuid() == 0;
  for (Damage damage : kAllDamage) {
    SCOPED_TRACE(damage_name(damage));
    testkit::TempDir dir;
    const fs::path home = dir.path() / "home";
    const fs::path outside = dir.path() / "elsewhere" / "notes.txt";
    const std::string outside_text = "the user's own notes\n";
    testkit::write_file(outside, outside_text);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    if (file.also_folder) fs::create_directories(home / file.also_folder);
    const fs::path target = home / file.path;
    make_damaged(target, damage, outside);
    if (root) give_to(dir.path(), kNobody);
    auto outside_time = fs::last_write_time(outside);

    ShellRun run = run_shell(shell_->path(), home, root);
    ASSERT_TRUE(run.start_failure.empty())
        << "The shell could not be started as user " << shell_uid() << " from " << run.start_failure
        << ". The test runs it from a copy in the temporary folder; that folder and every folder above it "
           "must be open to the user, and its file system must allow running programs: point TMPDIR at "
           "such a folder.";
    ASSERT_TRUE(run.ready) << "the start-up did not finish:\n" << run.output;
    EXPECT_TRUE(run.answered) << "no exit line within " << kAnswerLimit.count() << " s of SIGTERM:\n" << run.output;
    ASSERT_TRUE(run.exit_code.has_value()) << "the process did not end:\n" << run.output;
    EXPECT_EQ(*run.exit_code, 0) << run.output;
    EXPECT_EQ(testkit::read_file(outside), outside_text);
    EXPECT_EQ(fs::last_write_time(outside), outside_time);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(outside)));
    if (file.logged.contains(damage)) {
      EXPECT_NE(run.output.find(target.string()), std::string::npos) << "the log does not name the file:\n" << run.output;
    }
    if (file.set_aside.contains(damage)) {
      std::error_code ec;
      EXPECT_TRUE(fs::exists(fs::symlink_status(fs::path(target.string() + ".damaged"), ec))) << run.output;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryStartupFile, HostileStartupFile, testing::ValuesIn(kStartupFiles), case_name);

}  // namespace
}  // namespace rorer_edazuri
