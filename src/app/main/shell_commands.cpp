/*
 * Answers the front end's shell commands by handing each to the layout, tray, login, quit-flow or
 * GPU code and turning the outcome into a reply. declarations ties the command names to the
 * bodies, which look up managed state or the configuration folder through the context and mostly
 * pass a failed lookup on as the command's error. config_dir and null_or hold the handling they
 * share. Commands with nothing to tell reply null, and the setters with a declared answer reply
 * with what the called code returned, not with the argument.
 */
#include "app/main/shell_commands.h"

#include <fmt/format.h>

#include "app/main/app_layout.h"
#include "app/main/gpu_rendering.h"
#include "app/main/launch_at_login.h"
#include "app/main/main_window.h"
#include "app/main/quit_flow.h"
#include "app/main/tray.h"

namespace rorer_edazuri::shell_commands {

namespace fs = std::filesystem;

namespace {

base::Result<fs::path> config_dir(CommandContext& context) {
  auto dir = context.app().paths().app_config_dir();
  if (!dir) return base::err(fmt::format("Could not determine app configuration directory: {}", dir.error()));
  return dir;
}

// For commands without a value: success becomes a null reply, and an error goes to the caller
// unchanged.
CommandResult null_or(base::Status status) {
  if (!status) return std::move(status).take_error();
  return host::reply(nullptr);
}

// The bodies; declarations() below attaches them to their names.

CommandResult reset_app_window_layout_initialized(CommandContext& context) {
  // State and folder are both looked up before anything changes, so a failure of either leaves
  // marker, flag and window as they were.
  auto restored = context.state<NativeLayoutRestored>("nativeRestored");
  if (!restored) return std::move(restored).take_error();
  auto dir = config_dir(context);
  if (!dir) return std::move(dir).take_error();
  // The marker goes first: if it cannot be written, the flag and the window stay untouched. If a
  // window call fails further down, the marker and the flag remain reset.
  if (auto status = app_layout::write_layout_marker(*dir, app_layout::kMarkerReset); !status) {
    return std::move(status).take_error();
  }
  (*restored)->clear();
  // Prefers the window that holds the calling webview now, and falls back to the label recorded
  // with the call when the webview is no longer found.
  auto webview = context.app().get_webview(context.caller().webview_label);
  auto window = context.app().get_window(webview ? webview->window_label() : context.caller().window_label);
  if (!window) return base::err("The window of the calling webview no longer exists.");
  // The order counts: the window leaves the maximized state before it is sized, and centring comes
  // last because it depends on the final size. The first failure ends the command with the earlier
  // steps still in effect.
  if (auto status = window->unmaximize(); !status) return std::move(status).take_error();
  if (auto status = window->set_resizable(true); !status) return std::move(status).take_error();
  if (auto status = window->set_size({app_layout::kDefaultWidth, app_layout::kDefaultHeight}); !status) {
    return std::move(status).take_error();
  }
  return null_or(window->center());
}

CommandResult mark_app_window_layout_initialized(CommandContext& context) {
  auto dir = config_dir(context);
  if (!dir) return std::move(dir).take_error();
  return null_or(app_layout::write_layout_marker(*dir, app_layout::kMarkerInitialized));
}

CommandResult has_initialized_app_window_layout(CommandContext& context) {
  auto dir = config_dir(context);
  // An unknown folder is an error here, whereas has_saved_window_state answers false for it.
  if (!dir) return std::move(dir).take_error();
  return host::reply(app_layout::should_restore_main_window_state(*dir, app_layout::kWindowStateFileName));
}

CommandResult take_native_layout_restored(CommandContext& context) {
  auto restored = context.state<NativeLayoutRestored>("state");
  if (!restored) return std::move(restored).take_error();
  return host::reply((*restored)->take());
}

// Has no error reply: an unknown folder, a missing file and a failed look at it all give false.
CommandResult has_saved_window_state(CommandContext& context) {
  auto dir = context.app().paths().app_config_dir();
  if (!dir) return host::reply(false);
  std::error_code ec;
  // Links are not followed, so a link to a state file is not a regular file and answers false.
  auto status = fs::symlink_status(*dir / app_layout::kWindowStateFileName, ec);
  return host::reply(!ec && fs::is_regular_file(status));
}

CommandResult reveal_main_window(CommandContext& context) {
  main::show_main_window(context.app());
  return host::reply(nullptr);
}

// The value is fixed at its first computation, so clear_in_app_relaunch cannot change it
// afterwards.
CommandResult was_launched_hidden(CommandContext& context) { return host::reply(main::launched_hidden(context.app())); }

// Null also comes back when the process was not started with "--hidden" and no marker was written,
// so the reply does not prove that one exists.
CommandResult mark_in_app_relaunch(CommandContext& context) {
  return null_or(main::write_in_app_relaunch_marker(context.app()));
}

// Whether a marker existed is dropped on purpose: clearing twice gives null both times. A failed
// deletion is logged by the called function and still answers null.
CommandResult clear_in_app_relaunch(CommandContext& context) {
  auto dir = config_dir(context);
  if (!dir) return std::move(dir).take_error();
  (void)main::take_in_app_relaunch_marker(*dir);
  return host::reply(nullptr);
}

CommandResult get_close_to_tray(CommandContext& context) {
  auto state = context.state<CloseToTrayState>("state");
  if (!state) return std::move(state).take_error();
  // Read from the managed state in memory; the preference's file is not consulted.
  return host::reply((*state)->enabled.load());
}

// Shared by the close-to-tray and launch-at-login setters; fields() names the argument that the
// member is filled from.
struct EnabledArgs {
  bool enabled = false;
  static constexpr auto fields() { return std::tuple{host::arg("enabled", &EnabledArgs::enabled)}; }
};

CommandResult set_close_to_tray(CommandContext& context, const EnabledArgs& args) {
  auto state = context.state<CloseToTrayState>("state");
  if (!state) return std::move(state).take_error();
  auto stored = main::set_close_to_tray(context.app(), args.enabled);
  if (!stored) return std::move(stored).take_error();
  // Replies with the value the setter handed back, so the front end can show that one instead of
  // assuming its request.
  return host::reply(*stored);
}

CommandResult get_launch_at_login(CommandContext& context) {
  return host::reply(main::get_launch_at_login(main::LaunchAtLogin::for_app(context.app())));
}

CommandResult set_launch_at_login(CommandContext& context, const EnabledArgs& args) {
  auto on = main::set_launch_at_login(main::LaunchAtLogin::for_app(context.app()), args.enabled);
  if (!on) return std::move(on).take_error();
  return host::reply(*on);
}

struct TrayStatusArgs {
  std::string status;
  static constexpr auto fields() { return std::tuple{host::arg("status", &TrayStatusArgs::status)}; }
};

CommandResult set_tray_server_status(CommandContext& context, const TrayStatusArgs& args) {
  main::set_tray_server_status(context.app(), args.status);
  return host::reply(nullptr);
}

struct TrainingArgs {
  bool active = false;
  static constexpr auto fields() { return std::tuple{host::arg("active", &TrainingArgs::active)}; }
};

// Feeds the question about training that the quit flow asks. If the flag's state is missing the
// report is dropped, and the reply is null all the same.
CommandResult set_training_active(CommandContext& context, const TrainingArgs& args) {
  main::set_training_active(context.app(), args.active);
  return host::reply(nullptr);
}

struct RendererActivityArgs {
  std::string kind;
  bool active = false;
  static constexpr auto fields() {
    return std::tuple{host::arg("kind", &RendererActivityArgs::kind), host::arg("active", &RendererActivityArgs::active)};
  }
};

// The kind is not checked here: a misspelt "download" changes no flag and still gets null, so the
// caller sees no error.
CommandResult set_renderer_activity(CommandContext& context, const RendererActivityArgs& args) {
  main::set_renderer_activity(context.app(), args.kind, args.active);
  return host::reply(nullptr);
}

CommandResult get_gpu_rendering(CommandContext& context) {
  auto launch = context.state<LaunchState>("launch");
  if (!launch) return std::move(launch).take_error();
  auto dir = config_dir(context);
  if (!dir) return std::move(dir).take_error();
  // Combines what this launch recorded with the setting read from the folder at this moment, so a
  // change made since the start is taken into account.
  return host::reply_ordered(gpu_rendering::status(**launch, gpu_rendering::read_setting(*dir)));
}

struct GpuRenderingArgs {
  std::string value;
  static constexpr auto fields() { return std::tuple{host::arg("value", &GpuRenderingArgs::value, "GpuRendering")}; }
};

CommandResult set_gpu_rendering(CommandContext& context, const GpuRenderingArgs& args) {
  auto launch = context.state<LaunchState>("launch");
  if (!launch) return std::move(launch).take_error();
  // The name is checked before the folder is looked up, so a bad value stores nothing. For
  // example, "fast" is refused with "unknown variant `fast`, expected one of `auto`, `on`, `off`".
  auto setting = gpu_rendering::setting_from_name(args.value);
  if (!setting) {
    return base::err(host::invalid_args(context.name(), "value",
                                        fmt::format("unknown variant `{}`, expected one of `auto`, `on`, `off`",
                                                    args.value)));
  }
  auto dir = config_dir(context);
  if (!dir) return std::move(dir).take_error();
  // Storing also yields the new status, which saves the front end a second call to
  // get_gpu_rendering.
  auto status = gpu_rendering::store_setting(*dir, *setting, **launch);
  if (!status) return std::move(status).take_error();
  return host::reply_ordered(std::move(*status));
}

// True means only that the flow's thread started; the user can still decline in a dialog. False
// means that a quit or relaunch is already pending or that the thread could not start.
CommandResult relaunch_to_apply_gpu_rendering(CommandContext& context) {
  return host::reply(main::request_gpu_relaunch(context.app()));
}

}  // namespace

// answers() names the type of a reply that carries a value; the commands declared without it reply
// null on success. A body that starts returning a value needs its entry here changed too.
host::CommandDeclarations declarations() {
  using namespace host::declaring;
  return {
      command("reset_app_window_layout_initialized", kSync, reset_app_window_layout_initialized),
      command("mark_app_window_layout_initialized", kSync, mark_app_window_layout_initialized),
      command("has_initialized_app_window_layout", kSync, has_initialized_app_window_layout).answers("boolean"),
      command("take_native_layout_restored", kSync, take_native_layout_restored).answers("boolean"),
      command("has_saved_window_state", kSync, has_saved_window_state).answers("boolean"),
      command("reveal_main_window", kSync, reveal_main_window),
      command("was_launched_hidden", kSync, was_launched_hidden).answers("boolean"),
      command("mark_in_app_relaunch", kSync, mark_in_app_relaunch),
      command("clear_in_app_relaunch", kSync, clear_in_app_relaunch),
      command("get_close_to_tray", kSync, get_close_to_tray).answers("boolean"),
      command("set_close_to_tray", kSync, set_close_to_tray).answers("boolean"),
      command("get_launch_at_login", kSync, get_launch_at_login).answers("boolean"),
      command("set_launch_at_login", kSync, set_launch_at_login).answers("boolean"),
      command("set_tray_server_status", kSync, set_tray_server_status),
      command("set_training_active", kSync, set_training_active),
      command("set_renderer_activity", kSync, set_renderer_activity),
      command("get_gpu_rendering", kSync, get_gpu_rendering).answers("GpuRenderingStatus"),
      command("set_gpu_rendering", kSync, set_gpu_rendering).answers("GpuRenderingStatus"),
      command("relaunch_to_apply_gpu_rendering", kSync, relaunch_to_apply_gpu_rendering).answers("boolean"),
  };
}

}  // namespace rorer_edazuri::shell_commands
