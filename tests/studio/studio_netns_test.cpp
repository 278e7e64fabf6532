// The studio's jobs and the backends they leave on the usual ports, in a private network
// namespace: the first start after an install or an update runs what the job just put in place.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "app/backend/backend_activity.h"
#include "app/backend/backend_client.h"
#include "app/backend/backend_stop.h"
#include "app/backend/process.h"
#include "app/commands/studio_job_commands.h"
#include "app/studio_home/studio_home.h"
#include "studio/install_fixture.h"
#include "support/netns.h"
#include "support/process_helpers.h"
#include "support/small_disk.h"
#include "support/studio_standin.h"

namespace rorer_edazuri::testkit {
namespace {

using host::IpcAnswer;
using namespace std::chrono_literals;

// What the backend on `port` reports about itself: its health document's version.
std::string reported_version(std::uint16_t port) {
  auto answer = backend_client::exchange(port, "GET", "/api/health", {}, {}, backend_client::stop_path_limits());
  if (!answer.ok()) return "no answer: " + answer.error;
  auto document = base::parse_json(answer.answer->body);
  if (!document.ok() || !document->contains("version")) return "no version in: " + answer.answer->body;
  return (*document)["version"].get<std::string>();
}

class FreshStudio : public InstallShell {
 protected:
  // The interpreters the backends started so far announced, in order.
  std::vector<std::string> backend_interpreters() const {
    std::vector<std::string> found;
    for (const auto& event : driver->events()) {
      if (event.webview_label != "main" || event.event != "server-log" || !event.payload.is_string()) continue;
      const auto& line = event.payload.get_ref<const std::string&>();
      if (auto at = line.find(" python="); at != std::string::npos && line.find("Starting the studio API") != std::string::npos) {
        found.push_back(line.substr(at + 8));
      }
    }
    return found;
  }
  std::size_t announced_ports() const {
    auto events = driver->events();
    return std::count_if(events.begin(), events.end(),
                         [](const auto& e) { return e.webview_label == "main" && e.event == "server-port"; });
  }
  // Starts the backend as the front end does and waits until it announced its port.
  void start_managed_server(std::size_t announced_before) {
    IpcAnswer started = call("start_managed_server", {{"port", 8888}});
    ASSERT_EQ(started.kind, IpcAnswer::Kind::json) << started.error;
    // Its output lines have readers of their own and may come after the port.
    ASSERT_TRUE(wait_for([&] { return announced_ports() > announced_before; }, kJobWait))
        << "the backend never announced its port";
    ASSERT_TRUE(wait_for([&] { return backend_interpreters().size() > announced_before; }, kJobWait))
        << "the backend's first line names its interpreter";
  }
};

TEST_F(FreshStudio, TheFirstStartRunsTheNewInstallAndTheStartAfterAnUpdateRunsTheUpdatedOne) {
  std::string why;
  if (!enter_private_network_namespace(why)) GTEST_SKIP() << why;
  start();
  IpcAnswer preflight = call("desktop_preflight");
  ASSERT_EQ(preflight.kind, IpcAnswer::Kind::json) << preflight.error;
  EXPECT_EQ(preflight.value["disposition"], "not_installed");

  IpcAnswer installed = call("start_install");
  ASSERT_EQ(installed.kind, IpcAnswer::Kind::json) << installed.error;
  preflight = call("desktop_preflight");
  ASSERT_EQ(preflight.kind, IpcAnswer::Kind::json) << preflight.error;
  EXPECT_EQ(preflight.value["disposition"], "managed_ready") << preflight.value.dump();

  const std::string environment = (new_install_home() / "vozev_studio").string() + "/";
  start_managed_server(0);
  auto interpreters = backend_interpreters();
  ASSERT_EQ(interpreters.size(), 1u);
  EXPECT_TRUE(interpreters[0].starts_with(environment)) << interpreters[0] << " is not in " << environment;
  EXPECT_EQ(reported_version(8888), kStandinBuild);
  ASSERT_EQ(call("stop_server").kind, IpcAnswer::Kind::json);

  // The update leaves a newer build in the same environment; the next start runs that build.
  const std::string newer = "2026.12.1+202612150900.brix";
  home.env().set("STUDIO_STANDIN_FAULTS", "update_to=" + newer);
  IpcAnswer updated = call("start_backend_update");
  ASSERT_EQ(updated.kind, IpcAnswer::Kind::json) << updated.error;
  start_managed_server(1);
  interpreters = backend_interpreters();
  ASSERT_EQ(interpreters.size(), 2u);
  EXPECT_TRUE(interpreters[1].starts_with(environment)) << interpreters[1];
  EXPECT_EQ(reported_version(8888), newer);
  ASSERT_EQ(call("stop_server").kind, IpcAnswer::Kind::json);
}

// The installed studio package's folder under `studio`.
std::optional<fs::path> installed_package(const fs::path& studio) {
  std::error_code ec;
  for (fs::directory_iterator it(studio / "vozev_studio" / "lib", ec), end; !ec && it != end; it.increment(ec)) {
    fs::path package = it->path() / "site-packages" / "vozev";
    if (fs::is_directory(package)) return package;
  }
  return std::nullopt;
}

// A repair or a second install on a disk that has filled up since the first install fails with the
// disk named as the cause, and the install it was to replace is left whole: its package is the one
// shipped, and the backend starts from it.
TEST_F(FreshStudio, AnInstallOrRepairOnAFullDiskLeavesTheWorkingInstallToStart) {
  std::string why;
  if (!enter_private_network_namespace(why)) GTEST_SKIP() << why;
  auto disk = SmallDisk::mount(home.home() / "small-disk", 8 * 1024 * 1024, why);
  if (!disk) GTEST_SKIP() << why;
  const fs::path studio = disk->path() / "studio";
  ASSERT_TRUE(studio_home::record_studio_home(home.home(), studio));
  start();
  IpcAnswer installed = call("start_install");
  ASSERT_EQ(installed.kind, IpcAnswer::Kind::json) << installed.error;
  auto package = installed_package(studio);
  ASSERT_TRUE(package.has_value());

  ASSERT_GT(disk->fill(), 0u);
  IpcAnswer again = call("start_install");
  ASSERT_EQ(again.kind, IpcAnswer::Kind::error);
  EXPECT_NE(again.error.find("No space left on device"), std::string::npos) << again.error;
  ASSERT_FALSE(payloads("install-failed").empty());
  EXPECT_EQ(payloads("install-failed").back()["diskFull"], true);
  IpcAnswer repaired = call("start_managed_repair", {{"forceInstaller", true}});
  ASSERT_EQ(repaired.kind, IpcAnswer::Kind::error);
  ASSERT_FALSE(texts("repair-failed").empty());
  EXPECT_NE(texts("repair-failed").back().find("No space left on device"), std::string::npos) << texts("repair-failed").back();
  auto lines = texts("install-progress");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Installation complete."), 1) << "only the first install completed";

  for (const auto& shipped : fs::directory_iterator(resources / "studio" / "vozev")) {
    EXPECT_EQ(read_file(*package / shipped.path().filename()), read_file(shipped.path())) << shipped.path().filename();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(package->parent_path()), fs::directory_iterator()), 2)
      << "the package and its record, and nothing half-made beside them";

  // A start cannot write the shell's own record of it, and says why in the words for which the
  // window adds its hint to free some space.
  IpcAnswer full_start = call("start_managed_server", {{"port", 8888}});
  ASSERT_EQ(full_start.kind, IpcAnswer::Kind::error);
  EXPECT_NE(full_start.error.find("No space left on device"), std::string::npos) << full_start.error;
  EXPECT_EQ(announced_ports(), 0u);

  // Once there is room for the shell's own records of a start (the install id, the ownership
  // record), the backend starts from the install as it is.
  disk->unfill();
  IpcAnswer preflight = call("desktop_preflight");
  ASSERT_EQ(preflight.kind, IpcAnswer::Kind::json) << preflight.error;
  EXPECT_EQ(preflight.value["disposition"], "managed_ready") << preflight.value.dump();
  ASSERT_NO_FATAL_FAILURE(start_managed_server(0));
  ASSERT_EQ(backend_interpreters().size(), 1u);
  EXPECT_TRUE(backend_interpreters()[0].starts_with((studio / "vozev_studio").string())) << backend_interpreters()[0];
  ASSERT_EQ(call("stop_server").kind, IpcAnswer::Kind::json);
}

TEST_F(StudioJobs, ABackendOfThisInstallElsewhereRefusesTheUpdateAndOursKeepsRunning) {
  std::string why;
  if (!enter_private_network_namespace(why)) GTEST_SKIP() << why;
  start();
  auto backend = app().try_state<BackendProcess>();
  auto shutdown = app().try_state<ShutdownFlag>();
  process::BackendContext context{&app(), backend, shutdown, diagnostics()};
  ASSERT_TRUE(process::spawn_backend(context, 8890).ok());
  ASSERT_TRUE(driver->wait_for_event("server-port").has_value());

  // The same install started from a terminal on 8891.
  platform::Command terminal(standin_python(studio()));
  terminal.arg("-c").arg("import sys; from vozev import app; sys.exit(app())").args(process::backend_arguments(8891));
  terminal.env_remove("VOZEV_STUDIO_DESKTOP_OWNER_TOKEN").env("VOZEV_STUDIO_HOME", studio().string());
  terminal.stdout_mode(platform::Stdio::Null).stderr_mode(platform::Stdio::Null).new_process_group();
  auto other = platform::spawn(terminal);
  ASSERT_TRUE(other.ok()) << other.error();
  ASSERT_TRUE(eventually([] { return backend_client::port_accepts_connections(8891); }, 20s));

  IpcAnswer refused = call("start_backend_update");
  EXPECT_EQ(refused.error,
            "A BRIX Bot server for this install is already running from a terminal on port 8891. Stop that server, or "
            "run `vozev studio update` from that terminal before using desktop repair/update.");
  EXPECT_TRUE(backend_client::port_accepts_connections(8890)) << "our own backend was left running";
  EXPECT_TRUE(*backend_activity::backend_is_held(*backend));
  EXPECT_TRUE(payloads("update-progress").empty());

  platform::kill_process_tree(other->pid());
  (void)other->wait();
  ASSERT_TRUE(process::stop_backend(*backend, *shutdown, nullptr, true).ok());
}

// Stands in for a job's process: it locks one file for its whole run, notes the clash beside it
// when the file is locked already (another job runs), and fails at once.
void write_job_standin(const fs::path& path, const fs::path& lock, std::string_view job) {
  write_file(path, fmt::format("#!/bin/bash\nexec 9>>'{0}'\nflock -n 9 || echo '{1}' $$ >>'{0}.clash'\nexit 1\n",
                               lock.string(), job));
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// An install started together with a repair or an update: whichever takes the studio first runs,
// the other is refused with its own words or runs after it, and never do two run at once.
TEST_F(StudioJobs, AnInstallCrossingARepairOrAnUpdateNeverRunsBesideIt) {
  std::string why;
  if (!enter_private_network_namespace(why)) GTEST_SKIP() << why;
  start();
  // Cheap processes in place of the installer script and the managed interpreter that runs the
  // update, so that the rounds cost little more than the shell's own work.
  TempDir locks;
  const fs::path lock = locks.path() / "studio-job.lock";
  const fs::path clash = lock.string() + ".clash";
  write_job_standin(resources / "install.sh", lock, "install");
  const fs::path python = standin_python(studio());
  fs::remove(python);
  write_job_standin(python, lock, "update");

  const std::set<std::string> install_refusals{std::string(install::kAlreadyRunning),
                                                std::string(commands::kUpdateBlocksInstall),
                                                std::string(commands::kRepairBlocksInstall)};
  constexpr int kRounds = 200;
  int install_refused = 0;
  int other_refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string other = round % 2 == 0 ? "start_managed_repair" : "start_backend_update";
    const std::string other_refusal(other == "start_managed_repair" ? commands::kInstallBlocksRepair
                                                                    : commands::kInstallBlocksUpdate);
    // Two callers at once, as two clicks that cross.
    std::promise<void> go;
    std::shared_future<void> ready = go.get_future().share();
    auto ask = [&](const std::string& name) {
      return std::async(std::launch::async, [&, name] {
        ready.wait();
        auto answer = driver->invoke_async(name, base::Json::object());
        if (answer.wait_for(kJobWait) != std::future_status::ready) throw std::runtime_error(name + " hung");
        return answer.get();
      });
    };
    auto install = ask("start_install");
    auto crossing = ask(other);
    go.set_value();
    const IpcAnswer install_answer = install.get();
    const IpcAnswer other_answer = crossing.get();
    ASSERT_EQ(install_answer.kind, IpcAnswer::Kind::error) << "round " << round;
    ASSERT_EQ(other_answer.kind, IpcAnswer::Kind::error) << "round " << round;
    const bool install_ran = !install_refusals.contains(install_answer.error);
    const bool other_ran = other_answer.error != other_refusal;
    ASSERT_TRUE(install_ran || other_ran) << "round " << round << ": both refused: " << install_answer.error << " / "
                                          << other_answer.error;
    install_refused += !install_ran;
    other_refused += !other_ran;
    ASSERT_FALSE(fs::exists(clash)) << "round " << round << " (" << other << "): two jobs ran at once: "
                                    << read_file(clash);
  }
  EXPECT_FALSE(update_state()->job_slot().holder().has_value()) << "every job gave the studio back";
  // How often each side lost the race.
  RecordProperty("install_refused", install_refused);
  RecordProperty("other_refused", other_refused);
}

// A backend whose install cannot be told (it reports no install id) blocks a change of the install
// only while the studio folder records a live backend of this install for its port.
TEST_F(StudioJobs, ABackendOfNoKnownInstallBlocksTheUpdateOnlyWhenALiveBackendIsRecordedForItsPort) {
  std::string why;
  if (!enter_private_network_namespace(why)) GTEST_SKIP() << why;
  start();
  TempDir elsewhere;
  platform::Command unknown(standin_python(studio()));
  unknown.arg("-c").arg("import sys; from vozev import app; sys.exit(app())").args(process::backend_arguments(8893));
  unknown.env_remove("VOZEV_STUDIO_DESKTOP_OWNER_TOKEN").env("VOZEV_STUDIO_HOME", elsewhere.path().string());
  unknown.stdout_mode(platform::Stdio::Null).stderr_mode(platform::Stdio::Null).new_process_group();
  auto other = platform::spawn(unknown);
  ASSERT_TRUE(other.ok()) << other.error();
  ASSERT_TRUE(eventually([] { return backend_client::port_accepts_connections(8893); }, 20s));

  EXPECT_EQ(backend_activity::local_backend_blocks_mutation({}), std::nullopt) << "nothing is recorded for 8893";
  auto started = platform::process_start_time(other->pid());
  ASSERT_TRUE(started.has_value());
  write_file(studio() / fmt::format("studio-8893-{}.pid", other->pid()),
             fmt::format("{}\n{:.3f}\n", other->pid(), *started));
  IpcAnswer refused = call("start_backend_update");
  EXPECT_EQ(refused.error,
            "A BRIX Bot server is already running on port 8893, and this app cannot confirm which install it belongs "
            "to. Stop that server, then try again.");
  EXPECT_TRUE(payloads("update-progress").empty());

  platform::kill_process_tree(other->pid());
  (void)other->wait();
}

}  // namespace
}  // namespace rorer_edazuri::testkit
