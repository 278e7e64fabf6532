// A restart on the GTK back end: the new process starts while the old one is still alive (its
// application not yet destroyed) and must become the instance, not hand its launch over to the
// leaving process. The new process is this test executable again; it reports what it found and
// ends before any test runs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "host/app.h"
#include "host/gtk/gtk_backend.h"
#include "host/plugin_single_instance.h"
#include "platform/single_instance.h"
#include "shell_gui/desktop_session.h"
#include "support/process_helpers.h"
#include "support/temp_home.h"

namespace rorer_edazuri::shellgui {
namespace {

constexpr const char* kReportVariable = "BRIX_RESTART_TEST_REPORT";
constexpr const char* kLockName = "brix-restart-test-instance";

// In the relaunched process: claim the instance as a launch of the application does.
const bool kRelaunchedProcessReported = [] {
  const char* report = std::getenv(kReportVariable);
  if (!report) return false;
  auto claim = platform::SingleInstance::claim(kLockName, [](platform::HandOver) {});
  const std::string written = std::string(report) + ".part";
  std::ofstream(written) << (!claim ? "failed" : claim->primary ? "primary" : "secondary");
  std::filesystem::rename(written, report);
  std::_Exit(0);
}();

TEST(Restart, TheNewProcessBecomesTheInstanceWhileTheOldOneIsStillLeaving) {
  ASSERT_FALSE(kRelaunchedProcessReported);
  testkit::TempHome home;
  std::filesystem::create_directories(home.home() / "run");
  std::filesystem::permissions(home.home() / "run", std::filesystem::perms::owner_all);
  DesktopSession session;
  ASSERT_TRUE(session.ready());
  const auto report = home.home() / "relaunched.txt";
  home.env().set(kReportVariable, report.string());

  auto backend = host::gtk::GtkBackend::create({.data_dir = home.home() / "webkit"});
  ASSERT_TRUE(backend) << backend.error();
  auto& gtk = **backend;
  host::Builder builder;
  builder.main_window(host::WindowConfig{.label = "main", .visible = false},
                      host::WebviewConfig{.label = "main", .url = "about:blank"});
  builder.plugin(host::make_single_instance_plugin({.lock_name = kLockName, .args = {"brix-bot"}}));
  auto app = builder.build(std::move(*backend));
  ASSERT_TRUE(app) << app.error();
  gtk.post([&] { (*app)->restart(); });
  (*app)->run();
  ASSERT_TRUE((*app)->restart_requested());

  // The old application still exists here; the new process has to find the instance free.
  ASSERT_TRUE(testkit::eventually([&] { return std::filesystem::exists(report); },
                                  kDeadline));
  EXPECT_EQ(testkit::read_file(report), "primary");
}

}  // namespace
}  // namespace rorer_edazuri::shellgui
