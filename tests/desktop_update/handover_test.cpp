// The hand-over to the installer in a real shell process: a signed bundle goes from the local feed
// through check, download and install to a running stand-in installer, the shell exits with code 0
// and the installer, in a session of its own with its output on the null device, outlives it. With
// the job's supervisor gone the shell exits with code 1 and no installer is ever written.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "support/capture_log.h"
#include "support/process_helpers.h"
#include "update_flow_fixture.h"

namespace rorer_edazuri::testkit {
namespace {

namespace fs = std::filesystem;

// The stand-in installer: waits (a bounded time) until the shell that started it is gone, then
// writes what it was started with into the marker.
constexpr std::string_view kStandInInstaller = R"(#!/bin/sh
shell=$BRIX_TEST_SHELL_PID
i=0
while [ $i -lt 600 ]; do
  state=$(sed -n 's/^.*) \(.\) .*$/\1/p' /proc/$shell/stat 2>/dev/null)
  if [ -z "$state" ] || [ "$state" = Z ]; then break; fi
  sleep 0.05
  i=$((i + 1))
done
[ $i -lt 600 ] || exit 4
sid=$(sed -n 's/^.*) . [0-9]* [0-9]* \([0-9]*\) .*$/\1/p' /proc/$$/stat)
echo "args=$* sid=$sid stdout=$(readlink /proc/$$/fd/1) shell=gone" > "$BRIX_TEST_MARKER.part"
mv "$BRIX_TEST_MARKER.part" "$BRIX_TEST_MARKER"
)";

struct ShellRun {
  int exit_code = -1;
  std::string output;
};

class HandOverTest : public UpdateFlowTest {
 protected:
  HandOverTest() {
    marker = temp.path() / "installed";
    auto settings = feed_host->settings();
    base::Json file{{"endpoint", settings.endpoint},       {"pubkey", settings.pubkey},
                    {"config_text", settings.config_text}, {"ca_file", settings.extra_ca_file->string()},
                    {"current_version", settings.current_version}, {"target", settings.target}};
    write_file(temp.path() / "settings.json", base::dump_json(file));
    fs::create_directory(temp.path() / "tmp");
  }

  ShellRun run_shell(const std::string& mode) {
    auto child = platform::spawn(platform::Command(DESKTOP_UPDATE_CHILD)
                                     .arg(mode)
                                     .arg((temp.path() / "settings.json").string())
                                     .env("BRIX_TEST_MARKER", marker.string())
                                     .env("TMPDIR", (temp.path() / "tmp").string())
                                     .stdin_mode(platform::Stdio::Null)
                                     .stdout_mode(platform::Stdio::Pipe)
                                     .stderr_mode(platform::Stdio::Inherit));
    if (!child) throw std::runtime_error(child.error());
    auto out = child->take_stdout();
    ShellRun run;
    run.output = read_all(out.get(), std::chrono::seconds(60));
    auto status = child->wait_for(std::chrono::seconds(30));
    if (status && *status && (*status)->code) run.exit_code = *(*status)->code;
    return run;
  }

  std::vector<fs::path> installer_folders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(temp.path() / "tmp")) found.push_back(entry.path());
    return found;
  }

  void expect_installer_outlived_the_shell(const ShellRun& run) {
    EXPECT_EQ(run.exit_code, 0) << run.output;
    // The shell has been reaped; only now can the installer see it gone and write its marker.
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }, std::chrono::seconds(30))) << run.output;
    const std::string seen = read_file(marker);
    EXPECT_NE(seen.find("args=--passive "), std::string::npos) << seen;
    EXPECT_NE(seen.find("stdout=/dev/null "), std::string::npos) << seen;
    // A session of its own: not the one this test (and the shell it started) runs in.
    const auto sid_at = seen.find(" sid=") + 5;
    const auto sid = seen.substr(sid_at, seen.find(' ', sid_at) - sid_at);
    ASSERT_FALSE(sid.empty()) << seen;
    EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0))) << seen;
    const auto folders = installer_folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(folders[0].filename().string().starts_with("brix-bot-update-"));
    EXPECT_EQ(fs::status(folders[0]).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(folders[0] / "brix-bot-installer").permissions() & fs::perms::all, fs::perms::owner_all);
  }

  TempDir temp;
  fs::path marker;
};

TEST_F(HandOverTest, ASignedBundleFromTheFeedBecomesARunningInstallerThatOutlivesTheShell) {
  feed_host->publish(std::string(kNewerVersion), std::string(kStandInInstaller));
  auto run = run_shell("commands");
  EXPECT_NE(run.output.find("check: {\"currentVersion\""), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Child cleanup suspended for the update installer's launch"), std::string::npos) << run.output;
  expect_installer_outlived_the_shell(run);
}

TEST_F(HandOverTest, TheUpdaterPluginTakesTheSamePathHandOverIncluded) {
  feed_host->publish(std::string(kNewerVersion), std::string(kStandInInstaller));
  auto run = run_shell("plugin");
  EXPECT_NE(run.output.find("download: null"), std::string::npos) << run.output;
  expect_installer_outlived_the_shell(run);
}

TEST_F(HandOverTest, WithoutTheJobsSupervisorTheShellExitsWithCodeOneAndStartsNoInstaller) {
  feed_host->publish(std::string(kNewerVersion), std::string(kStandInInstaller));
  auto run = run_shell("commands-without-supervisor");
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("Could not suspend the child cleanup for the updater; refusing to launch the installer: "),
            std::string::npos)
      << run.output;
  // No installer was ever written, so none can have started.
  EXPECT_TRUE(installer_folders().empty());
  EXPECT_FALSE(fs::exists(marker));
}

// A hand-over leaves its folder with the whole bundle behind; the next start removes those of this
// user that nothing runs from or holds, and leaves every other entry of the temporary folder alone.
TEST_F(UpdateFlowTest, TheNextStartRemovesTheInstallerFoldersOfEndedHandOvers) {
  TempDir temp;
  TempDir elsewhere;
  home.env().set("TMPDIR", temp.path().string());
  const fs::path ended = temp.path() / "brix-bot-update-aB3dE6";
  const fs::path running = temp.path() / "brix-bot-update-Xy7Zq1";
  const fs::path foreign = temp.path() / "brix-bot-update-nobody";
  const fs::path link = temp.path() / "brix-bot-update-linked";
  const fs::path other_name = temp.path() / "brix-bot-update-longer-name";
  for (const auto& folder : {ended, running, foreign, other_name, elsewhere.path() / "target"}) {
    write_file(folder / "brix-bot-installer", "bundle bytes");
  }
  fs::create_directory_symlink(elsewhere.path() / "target", link);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  // An installer still at work in its folder.
  auto installer = platform::spawn(platform::Command("/bin/sleep").arg("600").current_dir(running));
  ASSERT_TRUE(installer.ok()) << installer.error();

  CapturedLog log;
  auto driver = start();
  ASSERT_TRUE(eventually([&] { return log.contains("Removed the installer folder " + ended.string()); },
                         std::chrono::seconds(60)));
  ASSERT_TRUE(eventually([&] { return log.contains("Keeping the installer folder " + running.string()); },
                         std::chrono::seconds(60)));
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_TRUE(fs::exists(running / "brix-bot-installer"));
  if (root) {
    EXPECT_TRUE(fs::exists(foreign / "brix-bot-installer")) << "another user's folder is theirs";
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "target" / "brix-bot-installer")) << "a link is never followed";
  EXPECT_TRUE(fs::exists(other_name / "brix-bot-installer"));
  platform::kill_process_tree(installer->pid());
  (void)installer->wait();
}

}  // namespace
}  // namespace rorer_edazuri::testkit
