/*
 * Drives the updater plugin's commands as a page would, with a scripted service in place of a real
 * feed and installer. A check answers an update with a resource id; a download under that id keeps
 * the bytes, and an install hands them to the service. The test shares the service object with the
 * plugin, so it can change the outcome between commands and see what arrived. A second case gives
 * the plugin no service at all.
 */
#include "host/plugin_updater.h"

#include <gtest/gtest.h>

#include "host/plugin_fixture.h"

namespace rorer_edazuri::host {
namespace {

using base::Json;

// The three flags are read at the time of the call, so a test can switch them while the
// application runs.
class FakeUpdater final : public UpdaterService {
 public:
  base::Result<std::optional<UpdateInfo>> check() override {
    // Failure is looked at before the offer: the last check below runs with both offer off and
    // fail_check on, and gets the error.
    if (fail_check) return base::err("The update feed could not be reached.");
    // Having nothing newer is a success with an empty optional, which the page sees as null.
    if (!offer) return std::optional<UpdateInfo>();
    return std::optional<UpdateInfo>(
        UpdateInfo{"2.0.0", "1.0.0", "2026-12-01", "Fixes", base::OrderedJson{{"version", "2.0.0"}}, nullptr});
  }
  base::Result<std::vector<std::uint8_t>> download(const UpdateInfo&, const DownloadProgress& progress) override {
    // Three reports, 60 + 40 making up the 100 announced. The page receives a fourth event,
    // "Finished", which the plugin adds itself.
    progress.started(100);
    progress.chunk(60);
    progress.chunk(40);
    ++downloads;
    return std::vector<std::uint8_t>{1, 2, 3};
  }
  base::Status install(AppHandle&, const UpdateInfo& update, std::span<const std::uint8_t> bundle) override {
    // Recorded before the failure is decided, so a failed install still shows which bytes it was
    // handed.
    installed_bundle.assign(bundle.begin(), bundle.end());
    if (fail_install) return base::err("The desktop installer could not be started: no room left.");
    installed = update.version;
    return {};
  }
  bool offer = true, fail_check = false, fail_install = false;
  std::atomic<int> downloads{0};
  std::string installed;
  std::vector<std::uint8_t> installed_bundle;
};

TEST(UpdaterPlugin, CheckDownloadWithProgressThenInstall) {
  auto service = std::make_shared<FakeUpdater>();
  auto driver = testing::start_driver(
      testing::builder_with_plugins({make_resources_plugin(), make_updater_plugin(service)}));
  auto found = driver->invoke("plugin:updater|check");
  ASSERT_EQ(found.kind, IpcAnswer::Kind::json) << found.error;
  EXPECT_EQ(found.value["version"], "2.0.0");
  EXPECT_EQ(found.value["currentVersion"], "1.0.0");
  EXPECT_EQ(found.value["rawJson"], (Json{{"version", "2.0.0"}}));
  Json rid{{"rid", found.value["rid"]}};

  // Since fail_install is off here, a call that reached the service would have set installed; its
  // being empty shows the plugin refused by itself.
  EXPECT_EQ(driver->invoke("plugin:updater|install", rid).error, "Download the update before installing it.");
  EXPECT_TRUE(service->installed.empty());
  ASSERT_EQ(driver->invoke("plugin:updater|download", rid).kind, IpcAnswer::Kind::json);
  // Waits for the start, two chunks and the finish before reading them by index.
  ASSERT_TRUE(driver->backend().wait_for_events(
      [](const auto& events) {
        return std::count_if(events.begin(), events.end(),
                             [](const auto& e) { return e.event == kUpdaterDownloadEvent; }) == 4;
      },
      std::chrono::seconds(5)));
  std::vector<Json> progress;
  for (const auto& e : driver->events()) {
    if (e.event == kUpdaterDownloadEvent) progress.push_back(e.payload);
  }
  EXPECT_EQ(progress[0], (Json{{"event", "Started"}, {"data", {{"contentLength", 100}}}}));
  // The length is that of the single chunk, 40, not the running total of 100.
  EXPECT_EQ(progress[2]["data"]["chunkLength"], 40);
  EXPECT_EQ(progress[3], (Json{{"event", "Finished"}}));
  // A hand-over that fails leaves the downloaded bytes with the update: each retry hands over the
  // same bundle and hears the true reason again.
  service->fail_install = true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(driver->invoke("plugin:updater|install", rid).error, "The desktop installer could not be started: no room left.");
    EXPECT_EQ(service->installed_bundle, (std::vector<std::uint8_t>{1, 2, 3})) << attempt;
  }
  service->fail_install = false;
  ASSERT_EQ(driver->invoke("plugin:updater|install", rid).kind, IpcAnswer::Kind::json);
  EXPECT_EQ(service->installed, "2.0.0");
  EXPECT_EQ(service->installed_bundle, (std::vector<std::uint8_t>{1, 2, 3}));  // the bytes the download kept

  service->offer = false;
  EXPECT_EQ(driver->invoke("plugin:updater|check").value, nullptr);
  service->fail_check = true;
  EXPECT_EQ(driver->invoke("plugin:updater|check").error, "The update feed could not be reached.");
}

// The commands exist even without a service, so the page hears a reason. No check ever gave out
// the id 1, yet the missing updater is what gets reported.
TEST(UpdaterPlugin, WithoutAnUpdaterEveryCommandSaysSo) {
  auto driver = testing::start_driver(testing::builder_with_plugins({make_updater_plugin(nullptr)}));
  EXPECT_NE(driver->invoke("plugin:updater|check").error.find("cannot update itself"), std::string::npos);
  EXPECT_NE(driver->invoke("plugin:updater|download", Json{{"rid", 1}}).error.find("cannot update itself"), std::string::npos);
}

}  // namespace
}  // namespace rorer_edazuri::host
