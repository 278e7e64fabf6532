// Installing a prepared bundle through the real command: every refusal removes the bundle files
// and leaves the state without a bundle; a legacy signature passes; an installer that cannot start
// leaves the application as it was (stop guard reset, kill-on-close armed) and answers the error.

#include <gtest/gtest.h>

#include <filesystem>

#include "app/backend/windows_job.h"
#include "app/desktop_update/desktop_update_state.h"
#include "app/desktop_update/updater.h"
#include "app/native/native_path_lease.h"
#include "app/main/owned_processes.h"
#include "app/studio/install.h"
#include "base/crypto.h"
#include "platform/process.h"
#include "support/capture_log.h"
#include "update_flow_fixture.h"

namespace rorer_edazuri::testkit {
namespace {

namespace fs = std::filesystem;
using base::minisign::Algorithm;
using host::IpcAnswer;

// A bundle that passes every check but is no program this system can start.
const std::string kUnstartable = "not a program, only bytes\n";

struct Refusal {
  const char* what;
  // Changes what the install will find after a check and a download of the published bundle.
  std::function<void(const FeedDocument&)> tamper;
  std::optional<base::Json> configured_key;  // the key the configuration text carries, when not the release key
  std::string error;                         // the answer, or its beginning when it ends in "..."
};

class InstallTest : public UpdateFlowTest {
 protected:
  // The feed now carries `signature` (base64 of its text) for the same release; a check adopts the
  // prepared bundle and stores the release with that signature.
  void resign(host::headless::HeadlessDriver& driver, FeedDocument feed, std::string signature) {
    feed.signature = std::move(signature);
    feed_host->set_feed(feed);
    answered(driver.invoke("check_desktop_update"));
  }
  std::string bundle = sample_bundle(20'000);
};

TEST_F(InstallTest, EveryRefusalRemovesTheBundleAndASecondInstallFindsNone) {
  const auto other_key = MinisignKeyPair::from_label("not the release key");
  const Refusal cases[] = {
      {"a flipped byte with matching metadata",
       [&](const FeedDocument&) {
         std::string bytes = read_file(paths().bundle);
         bytes[5] ^= 1;
         write_file(paths().bundle, bytes);
         write_file(paths().metadata,
                    desktop_updater::prepared_bundle_text(
                        {std::string(kNewerVersion), bytes.size(), native_path_lease::hex_lower(base::sha256(bytes))}));
       },
       {},
       "Desktop update signature verification failed: The signature does not match the signed data."},
      {"a flipped byte the metadata does not know",
       [&](const FeedDocument&) {
         std::string bytes = read_file(paths().bundle);
         bytes[5] ^= 1;
         write_file(paths().bundle, bytes);
       },
       {},
       "Prepared update is invalid: prepared update failed its integrity check"},
      {"a signature by another key",
       [&](const FeedDocument& feed) {
         resign(*driver_, feed,
                                             base64_text(other_key.sign(read_file(paths().bundle), "version:2026.10.12")));
       },
       {},
       "Desktop update signature verification failed: The signature was made with the key " +
           base::minisign::key_id_text(other_key.key_id()) + ", not with the trusted key ..."},
      {"an edited trusted comment",
       [&](const FeedDocument& feed) {
         std::string text = *desktop_updater::decode_signature_text(feed.signature);
         text.replace(text.find("timestamp:"), 10, "timestamp:9");
         resign(*driver_, feed, base64_text(text));
       },
       {},
       "Desktop update signature verification failed: The trusted comment's signature does not match..."},
      {"a signature that is not UTF-8",
       [&](const FeedDocument& feed) {
         resign(*driver_, feed, base64_text(std::string("\xFF\xFE", 2)));
       },
       {},
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a signature that is not base64",
       [&](const FeedDocument& feed) { resign(*driver_, feed, "%%%"); },
       {},
       "Invalid updater signature encoding: ..."},
      {"a text that is no signature",
       [&](const FeedDocument& feed) {
         resign(*driver_, feed, base64_text("hello"));
       },
       {},
       "Invalid updater signature: ..."},
      {"a key that is a number", {}, base::Json(42), "The desktop updater public key is missing."},
      {"a key that is null", {}, base::Json(nullptr), "The desktop updater public key is missing."},
      {"a key that is no minisign key", {}, base::Json(base64_text("not a key")), "Invalid updater public key: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    desktop_updater::remove_prepared_bundle(paths().bundle, paths().metadata);
    auto settings = feed_host->settings();
    if (c.configured_key) settings.config_text = config_text_with_pubkey(*c.configured_key);
    driver_ = start(settings);
    const FeedDocument feed = feed_host->publish(std::string(kNewerVersion), bundle);
    answered(driver_->invoke("check_desktop_update"));
    answered(driver_->invoke("download_desktop_update"));
    if (c.tamper) c.tamper(feed);
    ASSERT_EQ(status(*driver_)["downloaded"], true);

    auto refused = driver_->invoke("install_desktop_update");
    ASSERT_EQ(refused.kind, IpcAnswer::Kind::error);
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(refused.error.starts_with(c.error.substr(0, c.error.size() - 3))) << refused.error;
    } else {
      EXPECT_EQ(refused.error, c.error);
    }
    EXPECT_FALSE(bundle_files_exist());
    EXPECT_EQ(status(*driver_), status_of(std::string(kNewerVersion), false, false));
    EXPECT_EQ(driver_->invoke("install_desktop_update").error, "Desktop update has not been downloaded.");
    driver_.reset();
  }
}

TEST_F(InstallTest, ALegacySignaturePassesAndAnInstallerThatCannotStartLeavesTheShellAsItWas) {
  CapturedLog log;
  TempDir temp;
  home.env().set("TMPDIR", temp.path().string());
  ASSERT_TRUE(windows_job::app_job()) << "the application job could not be made";
  driver_ = start();
  auto& app = driver_->app();
  const auto put_installer = [&] {
    auto child = platform::spawn(platform::Command("/bin/sleep").arg("60").new_process_group());
    auto data = app.state<InstallProcess>().data.lock();
    data->child.emplace(std::move(child).value());
    return data->child->pid();
  };
  const pid_t first = put_installer();

  feed_host->publish(std::string(kNewerVersion), kUnstartable, Algorithm::legacy);
  answered(driver_->invoke("check_desktop_update"));
  answered(driver_->invoke("download_desktop_update"));
  auto failed = driver_->invoke("install_desktop_update");
  // Past every signature check: the error is the installer's start.
  EXPECT_TRUE(failed.error.starts_with("The desktop installer could not be started: ")) << failed.error;
  EXPECT_NE(failed.error.find("Exec format error"), std::string::npos) << failed.error;

  // The hook ran (owned processes stopped, cleanup suspended) and was undone.
  EXPECT_FALSE(platform::pid_alive(first));
  EXPECT_TRUE(log.contains("Child cleanup suspended for the update installer's launch"));
  EXPECT_TRUE(log.contains("Child cleanup re-armed after the updater did not exit"));
  EXPECT_EQ(answered(driver_->invoke("desktop_update_cleanup_armed")), true);
  EXPECT_FALSE(main::owned_processes_stopped(app));
  const pid_t second = put_installer();
  main::shutdown_owned_processes(app);
  EXPECT_FALSE(platform::pid_alive(second));

  // The attempt consumed the bundle; no installer file is left in the private folder's place.
  EXPECT_FALSE(bundle_files_exist());
  EXPECT_EQ(driver_->invoke("install_desktop_update").error, "Desktop update has not been downloaded.");
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST_F(InstallTest, AStateWhoseHolderFailedIsReportedByEveryCommandThatNeedsIt) {
  driver_ = start();
  feed_host->publish(std::string(kNewerVersion), bundle);
  answered(driver_->invoke("check_desktop_update"));
  try {
    auto record = driver_->app().state<DesktopUpdate>().record.lock();
    throw std::runtime_error("a task failed while holding the update state");
  } catch (const std::runtime_error&) {
  }
  for (const char* command : {"desktop_update_bundle_status", "check_desktop_update", "download_desktop_update",
                              "install_desktop_update"}) {
    EXPECT_EQ(driver_->invoke(command).error, "poisoned lock: another task failed inside") << command;
  }
  EXPECT_FALSE(bundle_files_exist());
}

TEST_F(InstallTest, CleanupCommandsWithoutAJobAndAfterASuspension) {
  driver_ = start();
  // No job in this run: armed, and resuming has nothing to re-arm.
  EXPECT_EQ(answered(driver_->invoke("desktop_update_cleanup_armed")), true);
  EXPECT_EQ(answered(driver_->invoke("resume_desktop_update_cleanup")), nullptr);

  ASSERT_TRUE(windows_job::app_job());
  main::shutdown_owned_processes(driver_->app());
  ASSERT_TRUE(windows_job::suspend_job_cleanup().ok());
  EXPECT_EQ(answered(driver_->invoke("desktop_update_cleanup_armed")), false);
  EXPECT_EQ(answered(driver_->invoke("resume_desktop_update_cleanup")), nullptr);
  EXPECT_EQ(answered(driver_->invoke("desktop_update_cleanup_armed")), true);
  EXPECT_FALSE(main::owned_processes_stopped(driver_->app()));
  EXPECT_EQ(answered(driver_->invoke("desktop_update_policy"))["mode"], "in_app");
}

}  // namespace
}  // namespace rorer_edazuri::testkit
