#include "app/commands/command_table.h"

#include "app/backend/desktop_auth.h"
#include "app/backend/signed_out_marker.h"
#include "app/commands/backend_commands.h"
#include "app/commands/browser_commands.h"
#include "app/commands/browser_download_commands.h"
#include "app/commands/browser_media_commands.h"
#include "app/commands/browser_file_commands.h"
#include "app/commands/desktop_preflight.h"
#include "app/commands/native_commands.h"
#include "app/commands/native_file_commands.h"
#include "app/commands/studio_commands.h"
#include "app/commands/studio_job_commands.h"
#include "app/commands/support_diagnostics.h"
#include "app/desktop_update/desktop_update_commands.h"
#include "app/main/shell_commands.h"
#include "host/app_command_contract.h"

namespace rorer_edazuri::commands {

using host::CommandContext;
using host::CommandResult;

namespace {

// Bodies the table answers itself: fixed answers of this platform and the dispatch's own arms.
CommandResult answer_null(CommandContext&) { return host::reply(nullptr); }
CommandResult answer_true(CommandContext&) { return host::reply(true); }
CommandResult answer_false(CommandContext&) { return host::reply(false); }
host::CommandBody fail_with(const char* text) {
  return [text](CommandContext&) -> CommandResult { return base::err(text); };
}

// Desktop sign-in and the sign-out marker. The answer's tokens go to the front end only.
CommandResult desktop_auth_body(CommandContext& context) {
  auto state = context.state<BackendProcess>("state");
  if (!state) return std::move(state).take_error();
  auto diagnostics = context.state<DiagnosticsSnapshot>("diagnostics");
  if (!diagnostics) return std::move(diagnostics).take_error();
  auto discovery = context.app().try_state<desktop_auth::BackendDiscovery>();
  auto answer = desktop_auth::authenticate(**state, **diagnostics, discovery.get());
  if (!answer) return std::move(answer).take_error();
  // The answer's member order is part of its form: it reaches the page as written.
  return host::reply_ordered(desktop_auth::auth_response_record(*answer));
}
CommandResult desktop_mark_signed_out(CommandContext& context) {
  auto state = context.state<BackendProcess>("state");
  if (!state) return std::move(state).take_error();
  if (auto marked = desktop_auth::mark_signed_out(**state); !marked) return std::move(marked).take_error();
  return host::reply(nullptr);
}
CommandResult desktop_clear_signed_out(CommandContext& context) {
  auto state = context.state<BackendProcess>("state");
  if (!state) return std::move(state).take_error();
  if (auto cleared = desktop_auth::clear_signed_out(**state); !cleared) return std::move(cleared).take_error();
  return host::reply(nullptr);
}

}  // namespace

host::CommandBodies command_bodies() {
  return {
      // Preflight.
      {"desktop_preflight", commands::desktop_preflight},
      // Managed studio environment.
      {"check_install_status", check_install_status_command},
      {"start_install", start_install},
      {"start_backend_update", start_backend_update},
      {"start_managed_repair", start_managed_repair},
      {"confirm_backend_update", confirm_backend_update},
      {"cancel_pending_elevation", cancel_pending_elevation},
      {"install_system_packages", install_system_packages},
      {"studio_install_location", studio_install_location},
      {"reset_studio_install_location", reset_studio_install_location},
      {"choose_studio_install_location", choose_studio_install_location},
      {"windows_long_paths_status", windows_long_paths_status},
      {"enable_windows_long_paths", enable_windows_long_paths},
      // Backend control, its output and its folders.
      {"start_server", backend_commands::start_server},
      {"start_managed_server", backend_commands::start_managed_server},
      {"stop_server", backend_commands::stop_server},
      {"check_health", backend_commands::check_health},
      {"check_backend_present", backend_commands::check_backend_present},
      {"check_backend_is_gone", backend_commands::check_backend_is_gone},
      {"native_path_leases_usable", backend_commands::native_path_leases_usable},
      {"get_server_logs", backend_commands::get_server_logs},
      {"open_logs_dir", backend_commands::open_logs_dir},
      {"open_models_dir", backend_commands::open_models_dir},
      // Shell settings.
      {"reset_app_window_layout_initialized", shell_commands::reset_app_window_layout_initialized},
      {"mark_app_window_layout_initialized", shell_commands::mark_app_window_layout_initialized},
      {"has_initialized_app_window_layout", shell_commands::has_initialized_app_window_layout},
      {"take_native_layout_restored", shell_commands::take_native_layout_restored},
      {"has_saved_window_state", shell_commands::has_saved_window_state},
      {"reveal_main_window", shell_commands::reveal_main_window},
      {"was_launched_hidden", shell_commands::was_launched_hidden},
      {"mark_in_app_relaunch", shell_commands::mark_in_app_relaunch},
      {"clear_in_app_relaunch", shell_commands::clear_in_app_relaunch},
      {"get_close_to_tray", shell_commands::get_close_to_tray},
      {"set_close_to_tray", shell_commands::set_close_to_tray},
      {"get_launch_at_login", shell_commands::get_launch_at_login},
      {"set_launch_at_login", shell_commands::set_launch_at_login},
      {"get_tray_icon_visible", answer_null},
      {"set_tray_icon_visible", fail_with("The menu bar icon is only configurable on macOS")},
      {"set_tray_server_status", shell_commands::set_tray_server_status},
      {"set_native_vibrancy", answer_false},
      {"set_training_active", shell_commands::set_training_active},
      {"set_renderer_activity", shell_commands::set_renderer_activity},
      {"get_gpu_rendering", shell_commands::get_gpu_rendering},
      {"set_gpu_rendering", shell_commands::set_gpu_rendering},
      {"relaunch_to_apply_gpu_rendering", shell_commands::relaunch_to_apply_gpu_rendering},
      {"set_app_menu_actions", answer_null},
      {"renderer_ready", answer_null},
      // Native paths and pickers.
      {"register_native_model_path", native_commands::register_native_model_path},
      {"register_native_dataset_path", native_commands::register_native_dataset_path},
      {"register_native_attachment_path", native_commands::register_native_attachment_path},
      {"register_artifact_path", native_commands::register_artifact_path},
      {"consume_native_path_token", native_commands::consume_native_path_token},
      {"open_path_token", native_commands::open_path_token},
      {"reveal_path_token", native_commands::reveal_path_token},
      {"drain_native_intents", native_commands::drain_native_intents},
      {"read_native_attachment_file", native_commands::read_native_attachment_file},
      {"pick_native_model", native_commands::pick_native_model},
      {"pick_native_document_folder", native_commands::pick_native_document_folder},
      {"pick_native_training_config", native_commands::pick_native_training_config},
      {"pick_native_model_folder", native_commands::pick_native_model_folder},
      {"pick_hugging_face_cache_dir", native_commands::pick_hugging_face_cache_dir},
      // Browser downloads.
      {"browser_download_decide", browser_download_commands::browser_download_decide},
      {"browser_download_folder", browser_download_commands::browser_download_folder},
      {"browser_download_folder_reset", browser_download_commands::browser_download_folder_reset},
      {"browser_download_folder_pick", browser_download_commands::browser_download_folder_pick},
      {"browser_download_exists", browser_download_commands::browser_download_exists},
      {"browser_download_forget", browser_download_commands::browser_download_forget},
      {"browser_download_open", browser_download_commands::browser_download_open},
      {"browser_download_reveal", browser_download_commands::browser_download_reveal},
      // Browser files and views.
      {"browser_view_show", browser_commands::browser_view_show},
      {"browser_view_open_background", browser_commands::browser_view_open_background},
      {"browser_view_navigate", browser_commands::browser_view_navigate},
      {"browser_view_annotate", browser_commands::browser_view_annotate},
      {"browser_view_agent", browser_commands::browser_view_agent},
      {"browser_view_eval", browser_commands::browser_view_eval},
      {"browser_view_find", browser_commands::browser_view_find},
      {"browser_file_local_copy", browser_file_commands::browser_file_local_copy},
      {"browser_file_path", browser_file_commands::browser_file_path},
      {"browser_file_reveal", browser_file_commands::browser_file_reveal},
      {"browser_file_open", browser_file_commands::browser_file_open},
      {"browser_file_apps", browser_file_commands::browser_file_apps},
      {"browser_view_grant", browser_commands::browser_view_grant},
      {"browser_view_action", browser_commands::browser_view_action},
      {"browser_view_zoom", browser_commands::browser_view_zoom},
      {"browser_view_close", browser_commands::browser_view_close},
      {"browser_view_input", browser_commands::browser_view_input},
      {"browser_view_print", browser_media_commands::browser_view_print},
      {"browser_view_mute", browser_media_commands::browser_view_mute},
      {"browser_capture", browser_media_commands::browser_capture},
      {"browser_view_clear_data", browser_media_commands::browser_view_clear_data},
      {"reset_microphone_permission", browser_media_commands::reset_microphone_permission},
      {"browser_view_supported", answer_true},
      {"browser_view_layered", answer_false},
      // Desktop authentication.
      {"desktop_auth", desktop_auth_body},
      {"desktop_mark_signed_out", desktop_mark_signed_out},
      {"desktop_clear_signed_out", desktop_clear_signed_out},
      // Desktop self-update.
      {"check_desktop_update", desktop_update_commands::check_desktop_update},
      {"download_desktop_update", desktop_update_commands::download_desktop_update},
      {"install_desktop_update", desktop_update_commands::install_desktop_update},
      {"desktop_update_bundle_status", desktop_update_commands::desktop_update_bundle_status},
      {"desktop_update_policy", desktop_update_commands::desktop_update_policy},
      {"check_desktop_manual_update", desktop_update_commands::check_desktop_manual_update},
      {"desktop_update_cleanup_armed", desktop_update_commands::desktop_update_cleanup_armed},
      {"resume_desktop_update_cleanup", desktop_update_commands::resume_desktop_update_cleanup},
      // Diagnostics.
      {"collect_support_diagnostics", support_diagnostics::collect_support_diagnostics},
      // Native saves and imports.
      {"save_native_file", native_file_commands::save_native_file},
      {"save_native_file_from_url", native_file_commands::save_native_file_from_url},
      {"download_logs_to_downloads", native_file_commands::download_logs_to_downloads},
      {"begin_native_file_save", native_file_commands::begin_native_file_save},
      {"append_native_file_save_chunk", native_file_commands::append_native_file_save_chunk},
      {"finish_native_file_save", native_file_commands::finish_native_file_save},
      {"native_saved_file_folder", native_file_commands::native_saved_file_folder},
      {"reveal_native_saved_file", native_file_commands::reveal_native_saved_file},
      {"cancel_native_file_save", native_file_commands::cancel_native_file_save},
      {"pick_native_chat_import", native_file_commands::pick_native_chat_import},
      {"read_native_chat_import_chunk", native_file_commands::read_native_chat_import_chunk},
      {"read_native_clipboard_files", native_file_commands::read_native_clipboard_files},
      {"read_native_clipboard_png", native_file_commands::read_native_clipboard_png},
      // Browser page files saved as downloads.
      {"browser_download_save", browser_download_commands::browser_download_save},
  };
}

void register_commands(host::Builder& builder) {
  builder.commands(host::app_command_contract(), command_bodies());
}

}  // namespace rorer_edazuri::commands
