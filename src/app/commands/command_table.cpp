#include "app/commands/command_table.h"

#include <fmt/format.h>

#include "app/backend/desktop_auth.h"
#include "app/backend/signed_out_marker.h"
#include "app/commands/arg_types.h"
#include "app/commands/request_checks.h"
#include "app/desktop_update/desktop_update_commands.h"
#include "app/main/shell_commands.h"

namespace rorer_edazuri::commands {

using host::CommandContext;
using host::CommandMode;
using host::CommandResult;

std::string not_available(std::string_view name) {
  return fmt::format("The command {} is not available in this build.", name);
}

namespace {

constexpr CommandMode kSync = CommandMode::sync;
constexpr CommandMode kAsync = CommandMode::async;
// Asynchronous bodies that wait: on the sign-in lock (up to 180 s behind a run that provisions a
// secret), or on the user in a dialog.
constexpr CommandMode kBlocking = CommandMode::blocking;
constexpr CallerCheck kNative = CallerCheck::native_path;
constexpr CallerCheck kBrowser = CallerCheck::browser_view;
constexpr CallerCheck kNone = CallerCheck::none;

ArgSpec str(const char* key) { return {key, ArgType::string}; }
ArgSpec boolean(const char* key) { return {key, ArgType::boolean}; }
ArgSpec port(const char* key) { return {key, ArgType::port}; }
ArgSpec optional(ArgSpec spec) {
  spec.optional = true;
  return spec;
}

CommandResult not_built(CommandContext& context) { return base::err(not_available(context.name())); }

// Bodies the table answers itself: fixed answers of this platform and the dispatch's own arms.
CommandResult answer_null(CommandContext&) { return host::reply(nullptr); }
CommandResult answer_true(CommandContext&) { return host::reply(true); }
CommandResult answer_false(CommandContext&) { return host::reply(false); }
CommandResult answer_empty_list(CommandContext&) { return host::reply(base::Json::array()); }
host::CommandBody fail_with(const char* text) {
  return [text](CommandContext&) -> CommandResult { return base::err(text); };
}

CommandResult browser_view_zoom(CommandContext& context) {
  auto zoom = context.arg<double>("zoom");
  if (!zoom) return std::move(zoom).take_error();
  // The range is checked before the tab is looked up, so a bad factor is reported for any tab.
  if (*zoom < 0.25 || *zoom > 5.0) return base::err("zoom out of range");
  return not_built(context);
}

// Desktop sign-in and the sign-out marker. The answer's tokens go to the front end only.
CommandResult desktop_auth_body(CommandContext& context) {
  auto state = context.state<BackendProcess>("state");
  if (!state) return std::move(state).take_error();
  auto diagnostics = context.state<DiagnosticsSnapshot>("diagnostics");
  if (!diagnostics) return std::move(diagnostics).take_error();
  auto answer = desktop_auth::authenticate(**state, **diagnostics);
  if (!answer) return std::move(answer).take_error();
  // The answer's member order is part of its form: it reaches the page as written.
  return host::reply_ordered(desktop_auth::auth_response_record(*answer));
}
CommandResult desktop_mark_signed_out(CommandContext&) {
  if (auto marked = desktop_auth::mark_signed_out(); !marked) return std::move(marked).take_error();
  return host::reply(nullptr);
}
CommandResult desktop_clear_signed_out(CommandContext&) {
  if (auto cleared = desktop_auth::clear_signed_out(); !cleared) return std::move(cleared).take_error();
  return host::reply(nullptr);
}

// The raw-body commands run their request checks before their bodies exist, so a page learns
// about a malformed request the same way it will once the body is wired.
CommandResult append_native_file_save_chunk(CommandContext& context) {
  // No export can be open until the native save registry is built.
  auto request = check_save_chunk_request(context.call(), [](const std::string&) { return false; });
  if (!request) return std::move(request).take_error();
  return not_built(context);
}
CommandResult save_native_file(CommandContext& context) {
  auto request = check_named_file_request(context.call());
  if (!request) return std::move(request).take_error();
  return not_built(context);
}
CommandResult browser_download_save(CommandContext& context) {
  auto request = check_download_save_request(context.call());
  if (!request) return std::move(request).take_error();
  return not_built(context);
}

std::vector<CommandSpec> build_table() {
  const host::CommandBody nb = not_built;
  return {
      // Backend control, log and preflight.
      {"start_server", kAsync, {port("port")}, kNone, nb},
      {"start_managed_server", kAsync, {port("port")}, kNone, nb},
      {"stop_server", kAsync, {}, kNone, nb},
      {"check_health", kAsync, {port("port")}, kNone, nb},
      {"check_backend_present", kAsync, {port("port")}, kNone, nb},
      {"check_backend_is_gone", kAsync, {port("port")}, kNone, nb},
      {"native_path_leases_usable", kAsync, {}, kNone, nb},
      {"open_models_dir", kSync, {str("path")}, kNative, nb},
      {"open_logs_dir", kSync, {}, kNative, nb},
      {"get_server_logs", kSync, {}, kNone, nb},
      {"desktop_preflight", kAsync, {}, kNone, nb},
      {"start_managed_repair", kAsync, {optional(boolean("forceInstaller"))}, kNone, nb},
      {"check_install_status", kAsync, {}, kNone, nb},
      {"start_install", kAsync, {optional(boolean("skipLongPaths")), optional(boolean("chatOnly"))}, kNone, nb},
      {"start_backend_update", kAsync, {}, kNone, nb},
      {"confirm_backend_update", kAsync, {}, kNone, nb},
      {"cancel_pending_elevation", kSync, {}, kNone, nb},
      {"install_system_packages", kSync, {{"packages", ArgType::string_list}}, kNone,
       fail_with("Elevated package install is only supported on Linux")},
      // Shell settings.
      {"reset_app_window_layout_initialized", kSync, {}, kNative, shell_commands::reset_app_window_layout_initialized},
      {"mark_app_window_layout_initialized", kSync, {}, kNative, shell_commands::mark_app_window_layout_initialized},
      {"has_initialized_app_window_layout", kSync, {}, kNative, shell_commands::has_initialized_app_window_layout},
      {"take_native_layout_restored", kSync, {}, kNone, shell_commands::take_native_layout_restored},
      {"has_saved_window_state", kSync, {}, kNone, shell_commands::has_saved_window_state},
      {"reveal_main_window", kSync, {}, kNone, shell_commands::reveal_main_window},
      {"was_launched_hidden", kSync, {}, kNone, shell_commands::was_launched_hidden},
      {"mark_in_app_relaunch", kSync, {}, kNone, shell_commands::mark_in_app_relaunch},
      {"clear_in_app_relaunch", kSync, {}, kNone, shell_commands::clear_in_app_relaunch},
      {"get_close_to_tray", kSync, {}, kNone, shell_commands::get_close_to_tray},
      {"set_close_to_tray", kSync, {boolean("enabled")}, kNone, shell_commands::set_close_to_tray},
      {"get_launch_at_login", kSync, {}, kNone, shell_commands::get_launch_at_login},
      {"set_launch_at_login", kSync, {boolean("enabled")}, kNone, shell_commands::set_launch_at_login},
      {"get_tray_icon_visible", kSync, {}, kNone, answer_null},
      {"set_tray_icon_visible", kSync, {boolean("enabled")}, kNone,
       fail_with("The menu bar icon is only configurable on macOS")},
      {"set_tray_server_status", kSync, {str("status")}, kNone, shell_commands::set_tray_server_status},
      {"set_native_vibrancy", kSync, {boolean("enabled")}, kNone, answer_false},
      {"set_training_active", kSync, {boolean("active")}, kNone, shell_commands::set_training_active},
      {"set_renderer_activity", kSync, {str("kind"), boolean("active")}, kNone, shell_commands::set_renderer_activity},
      {"get_gpu_rendering", kSync, {}, kNone, shell_commands::get_gpu_rendering},
      {"set_gpu_rendering", kSync, {str("value")}, kNone, shell_commands::set_gpu_rendering},
      {"relaunch_to_apply_gpu_rendering", kSync, {}, kNone, shell_commands::relaunch_to_apply_gpu_rendering},
      {"studio_install_location", kSync, {}, kNone, nb},
      {"reset_studio_install_location", kSync, {}, kNative, nb},
      {"windows_long_paths_status", kSync, {}, kNone, nb},
      {"set_app_menu_actions", kSync, {{"enabled", ArgType::string_list}, {"accelerators", ArgType::accelerators}},
       kNone, answer_null},
      {"renderer_ready", kSync, {}, kNone, answer_null},
      // Native paths, browser downloads and browser files.
      {"register_artifact_path", kSync, {str("kind"), str("path")}, kNative, nb},
      {"register_native_model_path", kSync, {str("path")}, kNative, nb},
      {"register_native_dataset_path", kSync, {str("path")}, kNative, nb},
      {"register_native_attachment_path", kSync, {str("path")}, kNative, nb},
      {"consume_native_path_token", kSync, {str("token"), str("operation")}, kNative, nb},
      {"open_path_token", kSync, {str("token")}, kNative, nb},
      {"reveal_path_token", kSync, {str("token")}, kNative, nb},
      {"drain_native_intents", kSync, {}, kNative, nb},
      {"cancel_native_file_save", kSync, {str("token")}, kNative, nb},
      {"browser_download_open", kSync, {str("id")}, kNative, nb},
      {"browser_download_reveal", kSync, {str("id")}, kNative, nb},
      {"browser_download_exists", kSync, {{"ids", ArgType::string_list}}, kNative, nb},
      {"browser_download_forget", kSync, {{"ids", ArgType::string_list}}, kNative, nb},
      {"browser_download_decide", kSync, {str("id"), boolean("allow"), boolean("ask")}, kNative, nb},
      {"browser_download_folder", kSync, {}, kNative, nb},
      {"browser_download_folder_reset", kSync, {}, kNative, nb},
      {"browser_file_path", kSync, {str("id")}, kNative, nb},
      {"browser_file_reveal", kSync, {str("id")}, kNative, nb},
      {"browser_file_open", kSync, {str("id"), optional(str("with"))}, kNative, nb},
      {"browser_file_apps", kSync, {str("id")}, kNative, answer_empty_list},
      // Browser views.
      {"browser_view_grant", kSync, {str("tabId"), str("url")}, kBrowser, nb},
      {"browser_view_action", kSync, {str("tabId"), str("action")}, kBrowser, nb},
      {"browser_view_zoom", kSync, {str("tabId"), {"zoom", ArgType::number}}, kBrowser, browser_view_zoom},
      {"browser_view_supported", kSync, {}, kNone, answer_true},
      {"browser_view_layered", kSync, {}, kBrowser, answer_false},
      {"browser_view_show", kAsync,
       {optional(str("tabId")), optional(str("url")), {"bounds", ArgType::view_bounds, true},
        optional(boolean("parked"))},
       kBrowser, nb},
      {"browser_view_navigate", kAsync, {str("tabId"), str("url")}, kBrowser, nb},
      {"browser_view_open_background", kAsync, {str("tabId"), str("url"), {"bounds", ArgType::view_bounds}}, kBrowser,
       nb},
      {"browser_view_find", kAsync, {str("tabId"), str("query"), boolean("backwards")}, kBrowser, nb},
      {"browser_view_annotate", kAsync, {str("tabId"), {"command", ArgType::object}}, kBrowser, nb},
      {"browser_view_agent", kAsync, {str("tabId"), {"command", ArgType::object}}, kBrowser, nb},
      {"browser_view_eval", kAsync, {str("tabId"), str("id"), str("doc"), str("code")}, kBrowser, nb},
      {"browser_view_mute", kAsync, {str("tabId"), boolean("muted")}, kBrowser, nb},
      {"browser_view_clear_data", kAsync, {optional(boolean("closeViews"))}, kBrowser, nb},
      {"browser_view_close", kSync, {str("tabId"), optional(boolean("forgetLocal"))}, kBrowser, nb},
      {"browser_view_input", kSync, {boolean("blocked"), {"exclude", ArgType::view_bounds_list}}, kBrowser, nb},
      {"browser_view_print", kAsync, {str("tabId")}, kBrowser, nb},
      {"browser_capture", kAsync, {optional(str("tabId")), {"bounds", ArgType::view_bounds, true}}, kBrowser, nb},
      {"reset_microphone_permission", kAsync, {}, kNone, nb},
      // Desktop authentication.
      {"desktop_auth", kBlocking, {}, kNone, desktop_auth_body},
      {"desktop_mark_signed_out", kBlocking, {}, kNone, desktop_mark_signed_out},
      {"desktop_clear_signed_out", kBlocking, {}, kNone, desktop_clear_signed_out},
      // Managed studio environment.
      {"choose_studio_install_location", kBlocking, {}, kNative, nb},
      {"enable_windows_long_paths", kAsync, {}, kNone, nb},
      // Desktop self-update.
      {"check_desktop_update", kAsync, {}, kNone, desktop_update_commands::check_desktop_update},
      {"download_desktop_update", kAsync, {}, kNone, desktop_update_commands::download_desktop_update},
      {"install_desktop_update", kAsync, {}, kNone, desktop_update_commands::install_desktop_update},
      {"desktop_update_bundle_status", kSync, {}, kNone, desktop_update_commands::desktop_update_bundle_status},
      {"desktop_update_policy", kSync, {}, kNone, desktop_update_commands::desktop_update_policy},
      {"check_desktop_manual_update", kAsync, {}, kNone, desktop_update_commands::check_desktop_manual_update},
      {"desktop_update_cleanup_armed", kAsync, {}, kNone, desktop_update_commands::desktop_update_cleanup_armed},
      {"resume_desktop_update_cleanup", kAsync, {}, kNone, desktop_update_commands::resume_desktop_update_cleanup},
      // Browser downloads with raw bodies.
      {"browser_download_save", kAsync, {}, kNative, browser_download_save},
      {"browser_download_folder_pick", kBlocking, {}, kNative, nb},
      {"browser_file_local_copy", kAsync, {}, kNative, save_native_file},
      // Native files.
      {"begin_native_file_save", kAsync, {str("fileName")}, kNative, nb},
      {"append_native_file_save_chunk", kAsync, {}, kNative, append_native_file_save_chunk},
      {"finish_native_file_save", kAsync, {str("token")}, kNative, nb},
      {"save_native_file", kAsync, {}, kNative, save_native_file},
      {"save_native_file_from_url", kAsync, {str("url"), str("fileName")}, kNative, nb},
      {"download_logs_to_downloads", kAsync, {str("url"), str("filename"), optional(str("uiToken"))}, kNative, nb},
      {"pick_native_chat_import", kBlocking, {}, kNative, nb},
      {"read_native_chat_import_chunk", kAsync, {str("token"), {"offset", ArgType::count}, {"length", ArgType::count}},
       kNone, nb},
      {"pick_native_training_config", kBlocking, {}, kNative, nb},
      {"pick_native_model", kBlocking, {}, kNative, nb},
      {"pick_native_model_folder", kBlocking, {}, kNative, nb},
      {"pick_hugging_face_cache_dir", kBlocking, {}, kNative, nb},
      {"pick_native_document_folder", kBlocking, {}, kNative, nb},
      {"read_native_attachment_file", kAsync, {str("token")}, kNative, nb},
      {"read_native_clipboard_files", kAsync, {}, kNative, nb},
      {"read_native_clipboard_png", kAsync, {}, kNative,
       fail_with("Native PNG clipboard fallback is only available on Linux.")},
      // Diagnostics.
      {"collect_support_diagnostics", kAsync, {{"snapshot", ArgType::object}}, kNone, nb},
  };
}

template <class T>
base::Status take(const CommandContext& context, const ArgSpec& spec) {
  if (spec.optional) {
    auto value = context.optional_arg<T>(spec.key);
    return value ? base::Status{} : base::Status{std::move(value).take_error()};
  }
  auto value = context.arg<T>(spec.key);
  return value ? base::Status{} : base::Status{std::move(value).take_error()};
}

base::Status take_one(const CommandContext& context, const ArgSpec& spec) {
  switch (spec.type) {
    case ArgType::string:
      return take<std::string>(context, spec);
    case ArgType::boolean:
      return take<bool>(context, spec);
    case ArgType::port:
      return take<std::uint16_t>(context, spec);
    case ArgType::count:
      return take<std::uint64_t>(context, spec);
    case ArgType::number:
      return take<double>(context, spec);
    case ArgType::string_list:
      return take<std::vector<std::string>>(context, spec);
    case ArgType::view_bounds:
      return take<ViewBounds>(context, spec);
    case ArgType::view_bounds_list:
      return take<std::vector<ViewBounds>>(context, spec);
    case ArgType::object:
      return take<base::Json>(context, spec);
    case ArgType::accelerators:
      return take<AcceleratorMap>(context, spec);
  }
  return {};
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

base::Status take_declared_args(const CommandSpec& spec, const CommandContext& context) {
  for (const auto& arg : spec.args) {
    if (auto status = take_one(context, arg); !status) return status;
  }
  return {};
}

base::Status register_commands(host::CommandRouter& router) {
  for (const auto& spec : command_table()) {
    auto body = [&spec](CommandContext& context) -> CommandResult {
      if (auto status = take_declared_args(spec, context); !status) return std::move(status).take_error();
      if (spec.check != CallerCheck::none && context.caller().webview_label != "main") {
        return base::err(spec.check == CallerCheck::native_path
                             ? "Native path commands are only available to the main window."
                             : "not allowed from this webview");
      }
      return spec.body(context);
    };
    if (auto status = router.add(spec.name, spec.mode, body); !status) return status;
  }
  return {};
}

}  // namespace rorer_edazuri::commands
