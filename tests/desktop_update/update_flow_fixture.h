#pragma once
// The real shell on the headless back end in a temporary HOME, with its updater pointed at a
// local update host (HTTPS on 127.0.0.1, a throwaway CA, the seeded release key).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app/desktop_update/prepared_bundle.h"
#include "shell/shell_test_support.h"
#include "support/temp_home.h"
#include "update_feed_host.h"

namespace rorer_edazuri::testkit {

inline constexpr std::string_view kNewerVersion = "2026.10.12";

class UpdateFlowTest : public ::testing::Test {
 protected:
  UpdateFlowTest() {
    // The update requests honour the proxy variables; none may stand between us and 127.0.0.1.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
      home.env().unset(name);
    }
    feed_host = std::make_unique<UpdateFeedHost>(ca_dir.path());
  }

  std::unique_ptr<host::headless::HeadlessDriver> start(std::optional<desktop_updater::UpdaterSettings> settings = {}) {
    shell::StartupDecisions decisions;
    decisions.updater = settings ? *settings : feed_host->settings();
    return start_shell(decisions);
  }

  desktop_updater::BundlePaths paths() const { return desktop_updater::bundle_paths(home.studio_home()); }
  bool bundle_files_exist() const {
    return std::filesystem::exists(paths().bundle) || std::filesystem::exists(paths().metadata);
  }

  static base::Json answered(const host::IpcAnswer& answer) {
    EXPECT_EQ(answer.kind, host::IpcAnswer::Kind::json) << answer.error;
    return answer.value;
  }
  static base::Json status(host::headless::HeadlessDriver& driver) {
    return answered(driver.invoke("desktop_update_bundle_status"));
  }
  static base::Json status_of(std::optional<std::string> version, bool downloaded, bool downloading) {
    return base::Json{{"version", version ? base::Json(*version) : base::Json(nullptr)},
                      {"downloaded", downloaded},
                      {"downloading", downloading}};
  }

  TempHome home;
  TempDir ca_dir;
  std::unique_ptr<UpdateFeedHost> feed_host;
  // A shell a test keeps across helpers; it goes before the update host.
  std::unique_ptr<host::headless::HeadlessDriver> driver_;
};

// A bundle of `size` bytes that differ from one another in a fixed pattern.
inline std::string sample_bundle(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return bytes;
}

}  // namespace rorer_edazuri::testkit
