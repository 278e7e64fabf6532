// A restart on the GTK back end, as a terminal or a launch script sees it: the application runs in
// a process group of its own (a terminal's foreground job), restarts, and the new run is the same
// process, still in that group and session, under the same name in ps, top and pgrep and with the
// same command line, owning nothing of the old run (its instance lock is free to claim, no
// descriptor is left open), and Ctrl+C to the group still ends it through the application's exit. The application is this test executable again; it acts as one before any
// test runs and never returns to the tests.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/shell/startup.h"
#include "base/fs.h"
#include "host/app.h"
#include "host/gtk/gtk_backend.h"
#include "host/plugin_single_instance.h"
#include "platform/single_instance.h"
#include "platform/termination_signals.h"
#include "shell_gui/desktop_session.h"
#include "support/process_helpers.h"
#include "support/temp_home.h"

namespace rorer_edazuri::shellgui {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFolderVariable = "BRIX_RESTART_TEST_FOLDER";
constexpr const char* kLockName = "brix-restart-test-instance";

std::vector<std::string> command_line_of(const std::string& pid) {
  std::ifstream file("/proc/" + pid + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(file, arg, '\0');) args.push_back(arg);
  return args;
}

// The descriptors open now beyond the standard three (and the one that lists them).
std::string open_descriptors() {
  std::string listed;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return "(unreadable)";
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != ::dirfd(dir)) listed += std::string(entry->d_name) + " ";
  }
  ::closedir(dir);
  return listed;
}

void write_report(const fs::path& file, const std::string& text) {
  std::ofstream(file.string() + ".part") << text;
  fs::rename(file.string() + ".part", file);
}

// One run of the application: a window with a web page (WebKit's helper processes with it) and
// the single-instance claim, ended by Ctrl+C through the shell's own handler. The first run
// restarts.
int run_application(bool first_run) {
  auto signals = platform::TerminationSignalWatcher::install();
  if (!signals) return 90;
  auto backend = host::gtk::GtkBackend::create({.data_dir = fs::path(std::getenv("HOME")) / "webkit"});
  if (!backend) return 91;
  auto& gtk = **backend;
  host::Builder builder;
  builder.main_window(host::WindowConfig{.label = "main", .visible = false},
                      host::WebviewConfig{.label = "main", .url = "about:blank"});
  builder.plugin(host::make_single_instance_plugin({.lock_name = kLockName, .args = {"brix-bot"}}));
  auto app = builder.build(std::move(*backend));
  if (!app) return 92;
  if (first_run) gtk.post([&] { (*app)->restart(); });
  shell::exit_on_termination_signals(**signals, **app);
  int code = (*app)->run();
  (*signals).reset();
  const bool restart = (*app)->restart_requested();
  (*app).reset();
  if (restart) return shell::start_again_in_place(command_line_of("self"));
  return code;
}

const bool kActedAsTheApplication = [] {
  const char* folder = std::getenv(kFolderVariable);
  if (!folder) return false;
  const fs::path first_pid = fs::path(folder) / "first-pid";
  if (!fs::exists(first_pid)) {
    write_report(first_pid, std::to_string(::getpid()));
    std::_Exit(run_application(true));
  }
  // The restarted run, before it opens anything of its own.
  std::ostringstream report;
  report << "pid " << ::getpid() << "\ngroup " << ::getpgrp() << "\nsession " << ::getsid(0) << "\nopen "
         << open_descriptors() << "\n";
  write_report(fs::path(folder) / "restarted", report.str());
  std::_Exit(run_application(false));
}();

std::string line_value(const std::string& report, const std::string& key) {
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(key + " ")) return line.substr(key.size() + 1);
  }
  return "(missing)";
}

// What ps, top and pgrep call the process: the kernel's name for it.
std::string process_name(const std::string& pid) {
  auto name = testkit::read_file(fs::path("/proc") / pid / "comm");
  if (name.ends_with('\n')) name.pop_back();
  return name;
}

TEST(Restart, TheNewRunIsTheSameProcessInTheSameGroupAndCtrlCStillEndsIt) {
  ASSERT_FALSE(kActedAsTheApplication);
  testkit::TempHome home;
  DesktopSession session;
  ASSERT_TRUE(session.ready());
  home.env().set(kFolderVariable, home.home().string());

  // Started by its path, as a terminal or a desktop entry starts the shell.
  const fs::path program = fs::read_symlink("/proc/self/exe");
  const std::vector<std::string> command = {program.string(), "--a-switch"};
  ShellProcess application(command, home.home() / "application.out", true);
  const std::string pid = std::to_string(application.pid());

  const fs::path restarted = home.home() / "restarted";
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(restarted) || !application.running(); }, kDeadline))
      << application.output();
  ASSERT_TRUE(application.running()) << application.output();
  const std::string report = testkit::read_file(restarted);
  // The kernel keeps the first 15 bytes of a name.
  EXPECT_EQ(process_name(pid), program.filename().string().substr(0, 15)) << "ps, top and pgrep know it by its name";
  EXPECT_EQ(command_line_of(pid), command);
  EXPECT_EQ(testkit::read_file(home.home() / "first-pid"), pid);
  EXPECT_EQ(line_value(report, "pid"), pid) << "a launcher waiting for this process follows the new run";
  EXPECT_EQ(line_value(report, "group"), pid) << "Ctrl+C in the terminal reaches the new run";
  EXPECT_EQ(line_value(report, "session"), std::to_string(::getsid(0)));
  EXPECT_EQ(line_value(report, "open"), "") << "nothing of the old run stays open";

  // The new run owns the instance (its socket listens once it holds the claim): a launch now
  // finds the instance taken.
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(home.home() / "run" / (std::string(kLockName) + ".sock")); },
                                  kDeadline))
      << application.output();
  auto claim = platform::SingleInstance::claim(kLockName, [](platform::HandOver) {});
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_FALSE(claim->primary);

  ::kill(-application.pid(), SIGINT);
  EXPECT_EQ(application.wait_exit(), 0) << application.output();
}

}  // namespace
}  // namespace rorer_edazuri::shellgui
