// The GPU-rendering setting reaches the engine: with "off" stored, the real start-up sequence on
// the GTK back end gives the main webview and a browser view placed in the main window the
// hardware-acceleration policy "never"; without it, WebKit keeps its own default.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "app/context/context.h"
#include "app/main/gpu_rendering.h"
#include "app/main/gpu_rendering.h"
#include "app/shell/startup.h"
#include "host/gtk/gtk_backend.h"
#include "host/gtk/gtk_webview.h"
#include "shell_gui/desktop_session.h"
#include "support/temp_home.h"

namespace rorer_edazuri::shellgui {
namespace {

struct Policies {
  WebKitHardwareAccelerationPolicy main_view = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  WebKitHardwareAccelerationPolicy browser_view = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  bool read = false;
  gpu_rendering::GpuRenderingSetting setting_at_launch = gpu_rendering::GpuRenderingSetting::Auto;
};

WebKitHardwareAccelerationPolicy policy_of(const std::shared_ptr<host::Webview>& view) {
  auto* gtk_view = static_cast<host::gtk::GtkHostWebview*>(view.get());
  return webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(gtk_view->view()));
}

// Starts the shell in this process (hidden), reads the policies of its views and exits.
Policies start_and_read_policies(testkit::TempHome& home) {
  Policies policies;
  // The session turns compositing off for speed, which WebKit also answers with "never".
  home.env().unset("WEBKIT_DISABLE_COMPOSITING_MODE");
  auto context = context::build_context();
  auto setting = shell::apply_gpu_setting(context);
  auto builder = shell::prepare_builder(context, setting, {"brix-bot", "--hidden"});
  auto site = shell::backend_site(context);
  EXPECT_TRUE(site);
  if (!site) return policies;
  auto backend = host::gtk::GtkBackend::create({.data_dir = site->webview_data_dir, .app_id = site->app_id});
  EXPECT_TRUE(backend) << backend.error();
  if (!backend) return policies;
  auto& gtk = **backend;
  auto app = builder.build(std::move(*backend));
  EXPECT_TRUE(app) << app.error();
  if (!app) return policies;
  auto& running = **app;
  // Runs on the main thread once the loop turns, after the main window and its webview exist.
  gtk.post([&] {
    auto main_view = running.get_webview("main");
    auto browser_view = running.create_webview(
        "main", host::WebviewConfig{.label = "browser-tab-1", .url = "about:blank", .bounds = {0, 40, 200, 100},
                                    .data_dir = (home.home() / "browser-tab-1").string()});
    if (main_view && browser_view) {
      policies = {policy_of(main_view), policy_of(*browser_view), true, running.state<LaunchState>().setting_at_launch};
    }
    running.exit(0);
  });
  EXPECT_EQ(running.run(), 0);
  return policies;
}

TEST(GpuPolicy, OffGivesTheMainAndBrowserViewsNoHardwareAcceleration) {
  testkit::TempHome home;
  ASSERT_TRUE(in_process_session().ready());
  testkit::write_file(home.config_dir() / "dev.pelmo.vozev" / "gpu-rendering-v1", " Off \r\n");
  auto policies = start_and_read_policies(home);
  ASSERT_TRUE(policies.read);
  EXPECT_EQ(policies.main_view, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  EXPECT_EQ(policies.browser_view, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  EXPECT_EQ(policies.setting_at_launch, gpu_rendering::GpuRenderingSetting::Off);
}

TEST(GpuPolicy, AutoLeavesWebKitItsOwnPolicy) {
  testkit::TempHome home;
  ASSERT_TRUE(in_process_session().ready());
  auto policies = start_and_read_policies(home);
  ASSERT_TRUE(policies.read);
  EXPECT_NE(policies.main_view, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  EXPECT_NE(policies.browser_view, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  EXPECT_EQ(policies.setting_at_launch, gpu_rendering::GpuRenderingSetting::Auto);
}

}  // namespace
}  // namespace rorer_edazuri::shellgui
