// The installer job and start_install through the real shell, the real install script and a
// temporary HOME: a fresh install, a request for elevation, the failure messages, the watch's
// heartbeats and time limit, a stop on quit and a grandchild that holds the pipes.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>

#include "app/commands/studio_commands.h"
#include "app/commands/studio_job_commands.h"
#include "app/studio/install_watchdog.h"
#include "app/studio_home/studio_home.h"
#include "base/fs.h"
#include "platform/process_table.h"
#include "studio/install_fixture.h"
#include "support/capture_log.h"
#include "support/process_helpers.h"
#include "support/small_disk.h"

namespace rorer_edazuri::testkit {
namespace {

using host::IpcAnswer;

// Long enough for a real Python environment on a loaded machine.
constexpr auto kInstallWait = std::chrono::minutes(4);

std::map<std::string, std::string> read_env_dump(const fs::path& file) {
  std::map<std::string, std::string> found;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) found[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return found;
}

class InstallJob : public InstallShell {
 protected:
  IpcAnswer install(base::Json args = base::Json::object()) {
    auto answer = driver->invoke_async("start_install", std::move(args));
    if (answer.wait_for(kInstallWait) != std::future_status::ready) throw std::runtime_error("start_install hung");
    IpcAnswer answered = answer.get();
    flush_events();
    return answered;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& [name, payload] : job_events()) names.push_back(name);
    return names;
  }
};

TEST_F(InstallJob, AFreshHomeInstallsTheStudioThroughTheRealScript) {
  // The script's end is seen when it happens, not at the watch's next look.
  base::ScopedTimeLimit looks(install::kPollInterval, std::chrono::hours(1));
  const fs::path dump = home.home() / "installer-env";
  faults("env_dump=" + dump.string());
  start();
  IpcAnswer answer = install({{"chatOnly", true}});
  ASSERT_EQ(answer.kind, IpcAnswer::Kind::json) << answer.error;
  EXPECT_TRUE(answer.value.is_null());

  // A new install goes beside the profile, and that choice is remembered before the script runs.
  EXPECT_EQ(read_file(pointer_file()), new_install_home().string());
  EXPECT_TRUE(fs::is_regular_file(new_install_home() / "vozev_studio" / "bin" / "vozev"));
  EXPECT_FALSE(fs::exists(home.home() / ".vozev-ai" / "studio" / "vozev_studio"));

  auto names = event_names();
  auto first = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  ASSERT_FALSE(names.empty());
  EXPECT_LT(first("install-step"), first("install-progress-detail"));
  EXPECT_LT(first("install-progress-detail"), std::ptrdiff_t(names.size()));
  EXPECT_LT(first("install-progress"), first("install-step")) << "the job's own start line comes first";
  EXPECT_EQ(names.back(), "install-complete");
  EXPECT_EQ(std::count(names.begin(), names.end(), "install-complete"), 1);
  EXPECT_EQ(first("install-failed"), std::ptrdiff_t(names.size()));
  EXPECT_EQ(payloads("install-step").front(), "Checking this computer");

  auto env = read_env_dump(dump);
  EXPECT_EQ(env["VOZEV_NO_TORCH"], "1");
  EXPECT_EQ(env["VOZEV_STUDIO_HOME"], new_install_home().string());
  EXPECT_EQ(env["RORER_EDAZURI_CHOSEN_STUDIO_HOME"], "1");
  EXPECT_EQ(env["VOZEV_ISOLATE_UV_CACHE"], "1");
  EXPECT_EQ(env["PWD"], (home.home() / ".vozev-ai").string());
  for (const char* absent : {"VOZEV_HOME", "STUDIO_HOME", "VOZEV_PORTABLE", "VOZEV_SKIP_LONG_PATHS", "VOZEV_TORCH_UPGRADE"}) {
    EXPECT_FALSE(env.contains(absent)) << absent;
  }

  // The install is whole: the tool answers, the manifest keeps the choice, a repair would keep it.
  EXPECT_TRUE(commands::check_install_status());
  EXPECT_TRUE(commands::managed_install_is_desktop_ready());
  EXPECT_TRUE(commands::repair_installer_options(false).no_torch);
  EXPECT_FALSE(commands::repair_installer_options(true).no_torch);

  auto snapshot = diagnostics()->data.lock();
  ASSERT_TRUE(snapshot->install);
  EXPECT_EQ(snapshot->install->exit_status, "exit code: 0");
  EXPECT_FALSE(snapshot->install->last_error);
}

// A first install into a folder on a disk too small for it ends at the step that ran out of space,
// says that the disk is full, and claims no success.
TEST_F(InstallJob, AFirstInstallOnAFullDiskStopsAtTheFailedStepAndSaysTheDiskIsFull) {
  std::string why;
  auto disk = SmallDisk::mount(home.home() / "small-disk", 64 * 1024, why);
  if (!disk) GTEST_SKIP() << why;
  const fs::path studio = disk->path() / "studio";
  ASSERT_TRUE(studio_home::record_studio_home(home.home(), studio));
  start();
  IpcAnswer answer = install();
  ASSERT_EQ(answer.kind, IpcAnswer::Kind::error);
  EXPECT_TRUE(answer.error.starts_with("Installation failed: ")) << answer.error;
  EXPECT_NE(answer.error.find("No space left on device"), std::string::npos) << answer.error;
  ASSERT_EQ(payloads("install-failed").size(), 1u);
  EXPECT_EQ(payloads("install-failed")[0], (base::Json{{"message", answer.error}, {"diskFull", true}}));
  EXPECT_TRUE(payloads("install-complete").empty());

  // Nothing ran after the failed step: the tool's complaint is the last line.
  auto lines = texts("install-progress");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("No space left on device"), std::string::npos) << lines.back();
  auto steps = texts("install-step");
  EXPECT_EQ(std::find(steps.begin(), steps.end(), "Finishing the set-up"), steps.end());
}

TEST_F(InstallJob, AnInstallThatNeedsElevationKeepsItsAttemptUntilCancelled) {
  faults("need_sudo=libfoo+libbar");
  start();
  IpcAnswer answer = install();
  ASSERT_EQ(answer.kind, IpcAnswer::Kind::error);
  EXPECT_EQ(answer.error, "NEEDS_ELEVATION");
  EXPECT_EQ(payloads("install-needs-elevation"), (std::vector<base::Json>{base::Json{"libfoo", "libbar"}}));
  EXPECT_TRUE(payloads("install-failed").empty());
  EXPECT_EQ(install::elevation_packages(*install_state()), (std::vector<std::string>{"libfoo", "libbar"}));
  ASSERT_TRUE(studio::job_attempt(install_state()->data));

  // This build installs no system packages itself: it says which, and the command that does.
  IpcAnswer elevated = driver->invoke("install_system_packages", base::Json{{"packages", {"libfoo", "libbar"}}});
  ASSERT_EQ(elevated.kind, IpcAnswer::Kind::error);
  EXPECT_EQ(elevated.error,
            "Install these packages with your package manager, then choose Retry: sudo apt-get install libfoo libbar");
  ASSERT_TRUE(studio::job_attempt(install_state()->data)) << "the refusal keeps the attempt for a cancel";

  for (int i = 0; i < 2; ++i) {
    IpcAnswer cancelled = driver->invoke("cancel_pending_elevation");
    ASSERT_EQ(cancelled.kind, IpcAnswer::Kind::json) << cancelled.error;
    EXPECT_TRUE(cancelled.value.is_null());
  }
  EXPECT_FALSE(studio::job_attempt(install_state()->data));
  auto snapshot = diagnostics()->data.lock();
  ASSERT_TRUE(snapshot->install);
  EXPECT_TRUE(snapshot->install->intentional_stop);
  EXPECT_EQ(snapshot->install->last_error, "elevation_canceled");
  EXPECT_EQ(snapshot->install->elevation_packages, (std::vector<std::string>{"libfoo", "libbar"}));
}

TEST_F(InstallJob, EveryFailureBecomesOneMessageWithItsDiskFullMark) {
  const std::string security_tail =
      " This is usually a false positive: reinstall from an official BRIX Bot package, and if an unmodified copy is "
      "still blocked, update your security product's definitions or report it to your vendor. Do not disable "
      "endpoint protection.";
  struct Case {
    std::string faults;
    std::string message;
    bool disk_full;
  };
  const std::vector<Case> cases = {
      {"error=The index is gone.", "Installation failed: The index is gone.", false},
      {"error_output", "Installation failed: Package install failed: pip: error: could not unpack the studio package",
       false},
      {"disk_full_stderr",
       "Installation failed: Could not write the Python environment: OSError: [Errno 28] There is not enough space on "
       "the disk",
       true},
      {"error_default",
       "Installation failed: Setup stopped because the studio folder could not be written, so the disk is full.", true},
      // The retry's clear token on both streams forgets both failures and the full disk before it.
      {"clear_token", "Installation failed: Retry finished with warnings", false},
      {"output_clear", "Installation failed: failed", false},
      {"exit=7", "Installation failed with exit code 7. Open the installer logs for details.", false},
      // Exit code 2 without packages is an ordinary failure.
      {"need_sudo_none", "Installation failed: Some system packages are missing.", false},
      {"security=malicious",
       "Installation failed: + FullyQualifiedErrorId : ScriptContainedMaliciousContent Security software blocked "
       "the installer before it started, so no installation steps ran; only diagnostic logs may have been written." +
           security_tail,
       false},
      {"security=admin-after",
       "Installation failed: + FullyQualifiedErrorId : ScriptHasAdminBlockedContent This machine's security "
       "policy blocked part of the installer, so setup did not finish and some components may already be installed. "
       "Ask whoever manages the device to allow it.",
       false},
      {"signal=15",
       "Installation failed with exit code 143. Open the installer logs for details. The installer was ended by "
       "SIGTERM.",
       false},
  };
  start();
  for (const auto& c : cases) {
    faults(c.faults);
    auto before = payloads("install-failed").size();
    IpcAnswer answer = install();
    ASSERT_EQ(answer.kind, IpcAnswer::Kind::error) << c.faults;
    EXPECT_EQ(answer.error, c.message) << c.faults;
    auto failed = payloads("install-failed");
    ASSERT_EQ(failed.size(), before + 1) << c.faults;
    EXPECT_EQ(failed.back(), (base::Json{{"message", c.message}, {"diskFull", c.disk_full}})) << c.faults;
  }

  // An installer that reports success but leaves no studio has failed: the message names the folder
  // and the run's log, which is there to be read.
  {
    faults("exit=0");
    IpcAnswer answer = install();
    ASSERT_EQ(answer.kind, IpcAnswer::Kind::error);
    const std::string start = "The installer finished, but the Vozev studio is not there: " + new_install_home().string() +
                              " holds no studio environment. The installer's log is ";
    ASSERT_TRUE(answer.error.starts_with(start)) << answer.error;
    const std::string end = ". Choose Retry to run the installer again.";
    ASSERT_TRUE(answer.error.ends_with(end)) << answer.error;
    const fs::path log = answer.error.substr(start.size(), answer.error.size() - start.size() - end.size());
    EXPECT_TRUE(fs::is_regular_file(log)) << log;
    EXPECT_NE(read_file(log).find("flow=install"), std::string::npos) << read_file(log);
    EXPECT_EQ(payloads("install-failed").back(), (base::Json{{"message", answer.error}, {"diskFull", false}}));
    EXPECT_TRUE(payloads("install-complete").empty());
  }

  // The message names the user's own folders as they are; the log and the diagnostics keep it
  // redacted.
  {
    const std::string folder = new_install_home().string() + "/vozev_studio";
    faults("error=Cannot write " + folder + " with HF_TOKEN=hf_abcdefghijklmnopqrstuvwx set");
    CapturedLog log;
    IpcAnswer answer = install();
    ASSERT_EQ(answer.kind, IpcAnswer::Kind::error);
    EXPECT_EQ(answer.error, "Installation failed: Cannot write " + folder + " with HF_TOKEN=<redacted> set");
    EXPECT_EQ(payloads("install-failed").back()["message"], answer.error);
    auto snapshot = diagnostics()->data.lock();
    ASSERT_TRUE(snapshot->install && snapshot->install->last_error);
    EXPECT_EQ(snapshot->install->last_error->find(home.home().string()), std::string::npos)
        << *snapshot->install->last_error;
    for (const auto& message : log.messages()) {
      EXPECT_EQ(message.find(home.home().string()), std::string::npos) << message;
    }
    EXPECT_TRUE(log.contains(log::Level::Error, "[install] FAILED: Installation failed: Cannot write "));
  }

  // A script that is gone: the unreadable-script message, and nothing runs.
  faults("delete_self");
  ASSERT_EQ(install().kind, IpcAnswer::Kind::error);
  const fs::path script = resources / "install.sh";
  IpcAnswer gone = install();
  ASSERT_EQ(gone.kind, IpcAnswer::Kind::error);
  EXPECT_EQ(gone.error, "Installation failed: " + script.string() +
                            ", which BRIX Bot needs to finish setting up, is missing or cannot be read. Security "
                            "software may have quarantined or blocked it. Restore it from quarantine or reinstall "
                            "BRIX Bot, then try again.");
  EXPECT_EQ(payloads("install-failed").back()["message"], gone.error);
}

TEST_F(InstallJob, SilenceBringsHeartbeatsNamingTheStepAndTheTimeLimitEndsTheRun) {
  // Five minutes of silence become 300 ms; twelve hours become five seconds.
  base::ScopedTimeLimit beat(install_watchdog::kHeartbeatSilence, std::chrono::milliseconds(300));
  base::ScopedTimeLimit limit(install_watchdog::kInstallLimit, std::chrono::seconds(5));
  faults("hang");
  start();
  IpcAnswer answer = install();
  ASSERT_EQ(answer.kind, IpcAnswer::Kind::error);
  EXPECT_EQ(answer.error, "Installation timed out after 0 min during \"Checking this computer\".");
  std::vector<std::string> beats;
  for (const auto& p : payloads("install-progress")) {
    if (p.get<std::string>().starts_with("still working")) beats.push_back(p.get<std::string>());
  }
  ASSERT_GE(beats.size(), 2u) << "a heartbeat after each stretch of silence";
  // A loaded machine may start the script late; once its first step is read, the heartbeats name it.
  EXPECT_EQ(beats.back(), "still working during \"Checking this computer\" -- 0 min so far");
  EXPECT_EQ(payloads("install-failed").back()["message"], answer.error);
  EXPECT_FALSE(install::is_install_running(*install_state()));
}

TEST_F(InstallJob, QuittingMidInstallStopsItQuietly) {
  // The stop ends the script, which wakes the watch at once.
  base::ScopedTimeLimit looks(install::kPollInterval, std::chrono::hours(1));
  faults("hang");
  start();
  auto answer = driver->invoke_async("start_install");
  ASSERT_TRUE(wait_for([&] { return !payloads("install-step").empty(); }));
  install::stop_install_process(*install_state());
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  IpcAnswer stopped = answer.get();
  flush_events();
  ASSERT_EQ(stopped.kind, IpcAnswer::Kind::error);
  EXPECT_EQ(stopped.error, "Installation stopped.");
  EXPECT_TRUE(payloads("install-failed").empty());
  auto snapshot = diagnostics()->data.lock();
  ASSERT_TRUE(snapshot->install);
  EXPECT_TRUE(snapshot->install->intentional_stop);
  EXPECT_EQ(snapshot->install->last_error, "Installation stopped.");
}

// What the installer leaves running is left alone once its output has ended; only what still holds
// the output pipes past the drain limit is ended (and nothing else of the family with it).
TEST_F(InstallJob, WhatHoldsTheOutputIsEndedAfterTheLimitAndNothingElse) {
  base::ScopedTimeLimit drain(studio::kDrainLimit, std::chrono::milliseconds(500));
  // Each installer ends before it installs anything: one that exits 0 has still failed (no studio is
  // there), one that exits 5 fails with its last line.
  struct Case {
    std::string faults;
    bool exits_zero;
    bool grandchild_ends;  // the grandchild holding the pipes
  };
  const std::vector<Case> cases = {
      {"background=setsid", true, false},
      {"background=group", true, false},
      {"grandchild,exit_code=5", false, true},
      {"background=setsid,grandchild,exit_code=0", true, true},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    faults(c.faults);
    auto before = payloads("install-progress").size();
    IpcAnswer answer = install();
    ASSERT_EQ(answer.kind, IpcAnswer::Kind::error);
    if (c.exits_zero) {
      EXPECT_TRUE(answer.error.starts_with("The installer finished, but the Vozev studio is not there")) << answer.error;
    }
    std::map<std::string, pid_t> pids;
    auto texts = payloads("install-progress");
    for (std::size_t i = before; i < texts.size(); ++i) {
      const std::string text = texts[i].get<std::string>();
      for (const char* name : {"BACKGROUND_PID=", "GRANDCHILD_PID="}) {
        if (text.starts_with(name)) pids[name] = std::stoi(text.substr(std::string_view(name).size()));
      }
    }
    if (c.faults.find("background") != std::string::npos) {
      ASSERT_TRUE(pids.contains("BACKGROUND_PID="));
      // The job has ended: whatever it was going to end is ended by now.
      EXPECT_TRUE(platform::pid_alive(pids["BACKGROUND_PID="])) << "a background process without the pipes was ended";
      ::kill(pids["BACKGROUND_PID="], SIGKILL);
    }
    if (c.grandchild_ends) {
      ASSERT_TRUE(pids.contains("GRANDCHILD_PID="));
      // The job ends with the installer's own exit, its last line as the detail.
      if (!c.exits_zero) {
        EXPECT_TRUE(answer.error.starts_with("Installation failed: GRANDCHILD_PID=")) << answer.error;
      }
      EXPECT_TRUE(wait_for([&] { return !platform::pid_alive(pids["GRANDCHILD_PID="]); }, std::chrono::seconds(10)))
          << "the grandchild outlived the job";
    }
  }
}

// A line of a few MiB with a request for elevation one MiB into it, then exit code 2: the request
// is no request, so this is an ordinary failure, and the page got a few KiB of the line.
TEST_F(InstallJob, AMarkerInsideALongLineAsksForNothing) {
  faults("long_line=3,exit=2");
  start();
  IpcAnswer answer = install();
  ASSERT_EQ(answer.kind, IpcAnswer::Kind::error);
  EXPECT_NE(answer.error, install::kNeedsElevation);
  EXPECT_TRUE(answer.error.starts_with("Installation failed")) << answer.error.substr(0, 80);
  EXPECT_TRUE(payloads("install-needs-elevation").empty());
  EXPECT_TRUE(install::elevation_packages(*install_state()).empty());
  std::size_t shown = 0;
  for (const auto& [name, payload] : job_events()) shown += payload.dump().size();
  EXPECT_LT(shown, 16u * 1024) << "the page was sent the long line";
}

}  // namespace
}  // namespace rorer_edazuri::testkit
