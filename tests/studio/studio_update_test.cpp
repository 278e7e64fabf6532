// The backend update, the managed repair and the install location through the real shell, with
// the stand-in's `studio update` and the real install script in a temporary HOME.

#include <gtest/gtest.h>

#include <fstream>

#include "app/backend/process.h"
#include "app/commands/studio_job_commands.h"
#include "app/studio/studio_location.h"
#include "base/fs.h"
#include "studio/install_fixture.h"
#include "support/capture_log.h"
#include "support/netns.h"
#include "support/process_helpers.h"

namespace rorer_edazuri::testkit {
namespace {

using host::IpcAnswer;
using namespace std::chrono_literals;

TEST_F(StudioJobs, AnUpdateReportsItsProgressAndItsEnd) {
  // The update's end is seen when it happens, not at the watch's next look.
  base::ScopedTimeLimit looks(update::kPollInterval, std::chrono::hours(1));
  start();
  IpcAnswer answer = call("start_backend_update");
  ASSERT_EQ(answer.kind, IpcAnswer::Kind::json) << answer.error;
  auto progress = texts("update-progress");
  EXPECT_TRUE(has(progress, "Starting backend update..."));
  EXPECT_TRUE(has(progress, "[TAURI:STEP] Checking for studio updates")) << "lines go to the front end as written";
  EXPECT_TRUE(has(progress, "update: using the offline package source")) << "standard error is passed on too";
  auto names = job_events();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back().first, "update-complete");
  EXPECT_TRUE(payloads("update-failed").empty());

  // The tool's words reach the user's screen as written; what is kept and logged is redacted.
  CapturedLog log;
  tool_faults("update_error=Disk busy|Network down at https://user:hunter2@mirror.test/simple");
  IpcAnswer failed = call("start_backend_update");
  ASSERT_EQ(failed.kind, IpcAnswer::Kind::error);
  const std::string reported = "Network down at https://user:hunter2@mirror.test/simple";
  EXPECT_EQ(failed.error, reported) << "the last error the update reported";
  EXPECT_EQ(payloads("update-failed"), (std::vector<base::Json>{reported}));
  auto snapshot = diagnostics()->data.lock();
  ASSERT_TRUE(snapshot->update);
  EXPECT_EQ(snapshot->update->last_error, "Network down at https://<redacted>@mirror.test/simple");
  EXPECT_TRUE(log.contains(log::Level::Error, "[update] Network down at https://<redacted>@mirror.test/simple"));
  EXPECT_FALSE(log.contains("hunter2"));
}

// Whichever job holds the studio's job slot, each of the three is refused with its own words,
// nothing is sent, and the slot is free again once the job that held it has ended.
TEST_F(StudioJobs, EachJobIsRefusedWhileAnotherHoldsTheStudio) {
  start();
  struct Row {
    studio::StudioJob holder;
    std::string_view install, update, repair;
  };
  for (const Row& row : {Row{studio::StudioJob::install, install::kAlreadyRunning, commands::kInstallBlocksUpdate,
                             commands::kInstallBlocksRepair},
                         Row{studio::StudioJob::update, commands::kUpdateBlocksInstall, commands::kUpdateAlreadyRunning,
                             commands::kRepairAlreadyRunning},
                         Row{studio::StudioJob::repair, commands::kRepairBlocksInstall, commands::kRepairBlocksUpdate,
                             commands::kRepairAlreadyRunning}}) {
    SCOPED_TRACE(static_cast<int>(row.holder));
    {
      auto held = take_slot(row.holder);
      EXPECT_EQ(update::is_repair_running(*update_state()), row.holder == studio::StudioJob::repair);
      EXPECT_EQ(call("start_install").error, row.install);
      EXPECT_EQ(call("start_backend_update").error, row.update);
      EXPECT_EQ(call("start_managed_repair").error, row.repair);
    }
    EXPECT_FALSE(update_state()->job_slot().holder().has_value());
  }
  EXPECT_TRUE(job_events().empty()) << "a refusal sends nothing";
}

TEST_F(StudioJobs, ARepairOfAnOutdatedInstallUpdatesItWithoutTheInstaller) {
  tool_faults("tool_version=2025.1.1,update_to=" + std::string(kStandinBuild));
  start();
  EXPECT_FALSE(commands::managed_install_is_desktop_ready());
  IpcAnswer answer = call("start_managed_repair");
  ASSERT_EQ(answer.kind, IpcAnswer::Kind::json) << answer.error;
  auto progress = texts("repair-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), "Updating existing BRIX Bot install...");
  EXPECT_FALSE(has(progress, "Update failed. Running bundled installer..."));
  EXPECT_EQ(job_events().back().first, "repair-complete");
  EXPECT_TRUE(payloads("update-progress").empty()) << "a repair's update speaks as the repair";
  auto groups = repair_groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].final_status, "success");
  ASSERT_EQ(groups[0].children.size(), 1u);
  EXPECT_EQ(groups[0].children[0].child_type, "update");
  EXPECT_FALSE(update::is_repair_running(*update_state())) << "the repair flag is lowered at the end";
}

TEST_F(StudioJobs, AFailedUpdateFallsBackToTheInstaller) {
  tool_faults("update_error=Network down");
  start();
  IpcAnswer answer = call("start_managed_repair");
  ASSERT_EQ(answer.kind, IpcAnswer::Kind::json) << answer.error;
  auto progress = texts("repair-progress");
  EXPECT_TRUE(has(progress, "Update failed. Running bundled installer..."));
  EXPECT_TRUE(std::any_of(progress.begin(), progress.end(),
                          [](const std::string& t) { return t.find("Checking this computer") != std::string::npos; }))
      << "the installer's steps speak as the repair";
  EXPECT_EQ(job_events().back().first, "repair-complete");
  EXPECT_TRUE(payloads("install-complete").empty());
  auto groups = repair_groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].final_status, "success");
  ASSERT_EQ(groups[0].children.size(), 2u);
  EXPECT_EQ(groups[0].children[1].child_type, "install");
}

TEST_F(StudioJobs, AForcedRepairThatNeedsElevationWaitsInItsGroup) {
  const fs::path dump = home.home() / "installer-env";
  faults("need_sudo=libgomp1,env_dump=" + dump.string());
  start();
  IpcAnswer answer = call("start_managed_repair", {{"forceInstaller", true}});
  ASSERT_EQ(answer.kind, IpcAnswer::Kind::error);
  EXPECT_EQ(answer.error, "NEEDS_ELEVATION");
  EXPECT_EQ(texts("repair-progress").front(), "Running bundled installer...");
  EXPECT_EQ(payloads("repair-needs-elevation"), (std::vector<base::Json>{base::Json{"libgomp1"}}));
  EXPECT_TRUE(payloads("repair-failed").empty());
  EXPECT_TRUE(payloads("install-needs-elevation").empty());
  std::string env = read_file(dump);
  EXPECT_NE(env.find("VOZEV_TORCH_UPGRADE=1\n"), std::string::npos);
  EXPECT_NE(env.find("VOZEV_NO_TORCH=0\n"), std::string::npos);
  auto groups = repair_groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].final_status, "needs_elevation");

  // The next repair continues in the same group.
  faults("");
  IpcAnswer again = call("start_managed_repair", {{"forceInstaller", true}});
  ASSERT_EQ(again.kind, IpcAnswer::Kind::json) << again.error;
  groups = repair_groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].final_status, "success");
  EXPECT_EQ(groups[0].children.size(), 2u);
}

TEST_F(StudioJobs, TheRepairKeepsTheInstallsOwnTorchChoice) {
  const fs::path env_dir = studio() / "vozev_studio";
  struct Case {
    std::string manifest;  // empty: no manifest
    bool marker;
    bool no_torch;
  };
  const std::vector<Case> cases = {
      {R"({"no_torch": true})", false, true},
      {R"({"no_torch": false})", true, false},
      {R"({"no_torch": "yes"})", true, true},
      {"not json", false, false},
      {"", true, true},
      // A manifest larger than any the installer writes is not read; the marker decides.
      {R"({"no_torch": true})" + std::string(2 * 1024 * 1024, ' '), false, false},
  };
  for (const auto& c : cases) {
    fs::remove(env_dir / "vozev_install_manifest.json");
    fs::remove(env_dir / ".vozev-no-torch");
    if (!c.manifest.empty()) write_file(env_dir / "vozev_install_manifest.json", c.manifest);
    if (c.marker) write_file(env_dir / ".vozev-no-torch", "");
    EXPECT_EQ(commands::repair_installer_options(false).no_torch, c.no_torch) << c.manifest.substr(0, 40) << " " << c.marker;
    EXPECT_FALSE(commands::repair_installer_options(true).no_torch);
    EXPECT_TRUE(commands::repair_installer_options(true).torch_upgrade);
  }
}

TEST_F(StudioJobs, TheLocationIsReportedResetAndPickedWhileNothingIsInstalled) {
  start();
  // An install is in place: the location cannot change.
  IpcAnswer installed = driver->invoke("reset_studio_install_location");
  EXPECT_EQ(installed.error, "BRIX Bot is already installed in this location.");
  IpcAnswer location = driver->invoke("studio_install_location");
  EXPECT_EQ(location.value, (base::Json{{"path", studio().string()}, {"is_default", true}, {"can_change", true}}));
  ASSERT_TRUE(location.ordered_text);
  EXPECT_EQ(*location.ordered_text, R"({"path":")" + studio().string() + R"(","is_default":true,"can_change":true})");

  fs::remove_all(studio());
  // Nothing installed: the report names the new-install folder.
  location = driver->invoke("studio_install_location");
  EXPECT_EQ(location.value["path"], new_install_home().string());

  auto& dialogs = driver->backend().scripted_dialogs();
  dialogs.answer_pick({});
  IpcAnswer cancelled = driver->invoke("choose_studio_install_location");
  ASSERT_EQ(cancelled.kind, IpcAnswer::Kind::json) << cancelled.error;
  EXPECT_TRUE(cancelled.value.is_null());
  ASSERT_EQ(dialogs.pickers_shown().size(), 1u);
  EXPECT_EQ(dialogs.pickers_shown()[0].title, "Choose where to install BRIX Bot");

  const fs::path tools = home.home() / "Tools";
  write_file(tools / "BRIX-Bot" / "studio" / "notes.txt", "mine");
  dialogs.answer_pick({tools});
  IpcAnswer busy = driver->invoke("choose_studio_install_location");
  EXPECT_EQ(busy.error, (tools / "BRIX-Bot" / "studio").string() + " already contains other files. Choose another folder.");
  EXPECT_FALSE(fs::exists(pointer_file()));

  const fs::path picked = home.home() / "brix-bot";
  fs::create_directories(picked);
  dialogs.answer_pick({picked});
  IpcAnswer chosen = driver->invoke("choose_studio_install_location");
  ASSERT_EQ(chosen.kind, IpcAnswer::Kind::json) << chosen.error;
  EXPECT_EQ(chosen.value, (base::Json{{"path", (picked / "studio").string()}, {"is_default", false}, {"can_change", true}}));
  EXPECT_EQ(read_file(pointer_file()), (picked / "studio").string());

  IpcAnswer reset = driver->invoke("reset_studio_install_location");
  ASSERT_EQ(reset.kind, IpcAnswer::Kind::json) << reset.error;
  EXPECT_EQ(reset.value["path"], new_install_home().string());
  EXPECT_EQ(read_file(pointer_file()), new_install_home().string());

  // While an installer runs, nothing changes.
  faults("hang");
  auto running = driver->invoke_async("start_install");
  ASSERT_TRUE(wait_for([&] { return install::is_install_running(*install_state()); }));
  EXPECT_EQ(driver->invoke("reset_studio_install_location").error, "Installation is already running.");
  install::stop_install_process(*install_state());
  EXPECT_EQ(running.get().error, "Installation stopped.");
}

}  // namespace
}  // namespace rorer_edazuri::testkit
