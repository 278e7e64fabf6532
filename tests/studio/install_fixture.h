#pragma once
// The real shell on the headless back end in a temporary HOME, with a copy of the resource folder
// (the installer script and the studio package) that a test may damage.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/diagnostics/state.h"
#include "app/studio/install.h"
#include "app/studio/launch_cli_probe.h"
#include "app/studio/update.h"
#include "base/json.h"
#include "shell/shell_test_support.h"
#include "support/studio_standin.h"
#include "support/temp_home.h"

namespace rorer_edazuri::testkit {

namespace fs = std::filesystem;

// Long enough for a real Python environment on a loaded machine.
inline constexpr auto kJobWait = std::chrono::minutes(4);

inline const std::set<std::string> kInstallEvents = {
    "install-progress",       "install-step",  "install-progress-detail", "install-complete", "install-failed",
    "install-needs-elevation", "repair-progress", "repair-complete",       "repair-failed",    "repair-needs-elevation",
    "update-progress",         "update-complete", "update-failed"};

class InstallShell : public ::testing::Test {
 protected:
  InstallShell() {
    fs::copy(BRIX_RESOURCES_DIR, resources, fs::copy_options::recursive);
    // What a user's environment may carry must never reach the installer.
    home.env().set("VOZEV_HOME", "/nowhere/home");
    home.env().set("STUDIO_HOME", "/nowhere/studio");
    home.env().set("VOZEV_PORTABLE", "1");
    home.env().unset("VOZEV_STUDIO_HOME");
    home.env().unset("INSTALL_STANDIN_FAULTS");
    home.env().unset("STUDIO_STANDIN_FAULTS");
  }
  ~InstallShell() override { driver.reset(); }

  void start() {
    auto builder = shell_builder();
    builder.resource_dir(resources);
    auto started = host::headless::HeadlessDriver::start(std::move(builder));
    if (!started) throw std::runtime_error(started.error());
    driver = std::move(started).value();
    wait_for_launch_probe();
  }

  // The launch-time look at the install runs the managed tool; a job started meanwhile would be
  // refused (the tool is using the environment), as it is for a user who clicks at that moment.
  void wait_for_launch_probe() {
    auto slot = app().try_state<preflight::managed::LaunchProbeSlot>();
    if (!slot) return;
    auto receiver = preflight::managed::take_launch_receiver(*slot);
    if (!receiver || receiver->wait_for(kJobWait) != std::future_status::ready) return;
    try {
      auto probe = receiver->get();
      if (!probe) return;
      if (probe->cli_task.valid()) probe->cli_task.wait_for(kJobWait);
      if (probe->capabilities) probe->capabilities->wait_for(kJobWait);
    } catch (const std::future_error&) {
      // No launch probe ran.
    }
  }
  host::AppHandle& app() { return driver->app(); }
  std::shared_ptr<InstallProcess> install_state() { return app().try_state<InstallProcess>(); }
  std::shared_ptr<UpdateProcess> update_state() { return app().try_state<UpdateProcess>(); }
  std::shared_ptr<DiagnosticsSnapshot> diagnostics() { return app().try_state<DiagnosticsSnapshot>(); }

  // Events are posted to the main loop; once a no-op has run there, every event emitted before
  // this call has been delivered.
  void flush_events() {
    driver->on_main([] {});
  }

  void faults(const std::string& items) { home.env().set("INSTALL_STANDIN_FAULTS", items); }

  // The installer job alone, under a hold of the studio's job slot as the install or the repair.
  base::Status run_installer(install::InstallOptions options = {}, bool repair = false,
                             std::optional<std::string> group = std::nullopt) {
    auto ticket = take_slot(repair ? studio::StudioJob::repair : studio::StudioJob::install);
    return install::run_installer({&app(), install_state(), diagnostics(), repair, std::move(group), options}, ticket);
  }
  studio::JobTicket take_slot(studio::StudioJob job) {
    auto taken = install_state()->job_slot().take(job);
    if (auto* ticket = std::get_if<studio::JobTicket>(&taken)) return std::move(*ticket);
    throw std::runtime_error("the studio's job slot is taken");
  }

  // A command as the main webview calls it, once it has answered and its events are delivered.
  host::IpcAnswer call(const std::string& name, base::Json args = base::Json::object()) {
    auto answer = driver->invoke_async(name, std::move(args));
    if (answer.wait_for(kJobWait) != std::future_status::ready) throw std::runtime_error(name + " hung");
    host::IpcAnswer answered = answer.get();
    flush_events();
    return answered;
  }
  std::vector<std::string> texts(const std::string& event) const {
    std::vector<std::string> found;
    for (const auto& p : payloads(event)) found.push_back(p.is_string() ? p.get<std::string>() : p.dump());
    return found;
  }

  // The installer's and the update's events, in the order delivered to the main webview.
  std::vector<std::pair<std::string, base::Json>> job_events() const {
    std::vector<std::pair<std::string, base::Json>> found;
    for (const auto& e : driver->events()) {
      if (e.webview_label == "main" && kInstallEvents.contains(e.event)) found.emplace_back(e.event, e.payload);
    }
    return found;
  }
  std::vector<base::Json> payloads(const std::string& event) const {
    std::vector<base::Json> found;
    for (const auto& [name, payload] : job_events()) {
      if (name == event) found.push_back(payload);
    }
    return found;
  }
  bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
  }

  fs::path new_install_home() const { return home.home() / ".brix-bot" / "studio"; }
  fs::path pointer_file() const { return home.home() / ".vozev-ai" / "desktop_studio_home"; }

  TempHome home;
  TempDir resource_copy;
  fs::path resources = resource_copy.path() / "resources";
  std::unique_ptr<host::headless::HeadlessDriver> driver;
};

// An installed stand-in in the profile's studio home, the home a user of an earlier release has.
class StudioJobs : public InstallShell {
 protected:
  StudioJobs() {
    install_standin(studio());
    write_desktop_secret(studio(), "the-desktop-secret");
  }
  fs::path studio() const { return home.home() / ".vozev-ai" / "studio"; }
  void tool_faults(const std::string& items) { home.env().set("STUDIO_STANDIN_FAULTS", items); }

  static bool has(const std::vector<std::string>& texts, std::string_view text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
  std::vector<diagnostics::RepairGroupRecord> repair_groups() {
    return diagnostics()->data.lock()->repair_groups;
  }
};

}  // namespace rorer_edazuri::testkit
