/*
 * Holds the table of commands a page may call and turns it into one shared, read-only contract.
 * Small helpers build typed argument entries, specs() lists the rows, and app_command_contract()
 * passes them through CommandContract::make on its first call and keeps the outcome for the rest
 * of the process. The code that carries out a command is not here: bodies are attached by name
 * through Builder::commands, which takes this contract beside them. A body whose name has no row
 * fails the build, so a row and its body must be renamed together.
 */
#include "host/app_command_contract.h"

#include "base/log.h"

namespace rorer_edazuri::host {

namespace {

// The mode is the second field of a row in specs(), and these short names keep most rows on one
// line. When a body moves to a slower source, such as a dialog, a download or the clipboard, its
// row has to change mode too, since nothing here derives the mode from the body.
constexpr CommandMode kSync = CommandMode::sync;
constexpr CommandMode kAsync = CommandMode::async;
// Asynchronous bodies that wait: on the sign-in lock (up to 180 s behind a run that provisions a
// secret), on the user in a dialog, on the update host and the hashing of a whole bundle, on the
// user's file system (a network mount can hang), on a download or on the clipboard.
constexpr CommandMode kBlocking = CommandMode::blocking;

// Each of these helpers pairs a key with the type its value must have. The key is the exact
// spelling the page sends, camel case included ("tabId", "fileName"), so changing one means
// changing the front end with it. The optional flag is left at its default, which makes an
// argument required unless the row wraps it in optional().
ArgSpec str(const char* key) { return {key, ArgType::string}; }
ArgSpec boolean(const char* key) { return {key, ArgType::boolean}; }
// The numeric helpers are not interchangeable: port goes with the server commands, count with the
// offset and length of a chunk read, number with the zoom. No range is written in this table, so
// the chosen type is all that a row says about which values are acceptable.
ArgSpec port(const char* key) { return {key, ArgType::port}; }
ArgSpec count(const char* key) { return {key, ArgType::count}; }
ArgSpec number(const char* key) { return {key, ArgType::number}; }
ArgSpec strings(const char* key) { return {key, ArgType::string_list}; }
ArgSpec bounds(const char* key) { return {key, ArgType::view_bounds}; }
ArgSpec bounds_list(const char* key) { return {key, ArgType::view_bounds_list}; }
ArgSpec object(const char* key) { return {key, ArgType::object}; }
ArgSpec accelerators(const char* key) { return {key, ArgType::accelerators}; }
// Takes the entry by value, so it marks its own copy and can wrap the result of any helper above.
// For example, optional(str("with")) yields the key "with", type string, optional true, which lets
// browser_file_open be called with the id alone.
ArgSpec optional(ArgSpec spec) {
  spec.optional = true;
  return spec;
}
// A command that reads its parameters from the request's headers and its raw body.
CommandSpec request(const char* name, CommandMode mode) { return CommandSpec{name, mode, {}, true}; }

// A row reads: name, mode, arguments in the order they are taken. For
// read_native_chat_import_chunk that is token, offset, length, so reordering a list changes the
// interface even though the keys stay the same. Raw-body commands go through request(), which
// leaves the argument list empty and sets the fourth field. Names must be unique across all
// groups: a single repeat costs the whole table, not just that row.
std::vector<CommandSpec> specs() {
  // Commands that work together may differ in mode. Beginning, appending to and finishing a native
  // file save are kBlocking, while cancel_native_file_save is kSync; choose the mode by what the
  // single body waits for, not by its neighbours.
  return {
      // Backend control, log and preflight.
      {"start_server", kAsync, {port("port")}},
      {"start_managed_server", kAsync, {port("port")}},
      {"stop_server", kAsync, {}},
      {"check_health", kAsync, {port("port")}},
      {"check_backend_present", kAsync, {port("port")}},
      {"check_backend_is_gone", kAsync, {port("port")}},
      {"native_path_leases_usable", kAsync, {}},
      {"open_models_dir", kSync, {str("path")}},
      {"open_logs_dir", kSync, {}},
      {"get_server_logs", kSync, {}},
      {"desktop_preflight", kBlocking, {}},
      {"start_managed_repair", kBlocking, {optional(boolean("forceInstaller"))}},
      {"check_install_status", kBlocking, {}},
      {"start_install", kBlocking, {optional(boolean("skipLongPaths")), optional(boolean("chatOnly"))}},
      {"start_backend_update", kBlocking, {}},
      {"confirm_backend_update", kBlocking, {}},
      {"cancel_pending_elevation", kSync, {}},
      {"install_system_packages", kSync, {strings("packages")}},
      // Shell settings.
      {"reset_app_window_layout_initialized", kSync, {}},
      {"mark_app_window_layout_initialized", kSync, {}},
      {"has_initialized_app_window_layout", kSync, {}},
      {"take_native_layout_restored", kSync, {}},
      {"has_saved_window_state", kSync, {}},
      {"reveal_main_window", kSync, {}},
      {"was_launched_hidden", kSync, {}},
      {"mark_in_app_relaunch", kSync, {}},
      {"clear_in_app_relaunch", kSync, {}},
      {"get_close_to_tray", kSync, {}},
      {"set_close_to_tray", kSync, {boolean("enabled")}},
      {"get_launch_at_login", kSync, {}},
      {"set_launch_at_login", kSync, {boolean("enabled")}},
      {"get_tray_icon_visible", kSync, {}},
      {"set_tray_icon_visible", kSync, {boolean("enabled")}},
      {"set_tray_server_status", kSync, {str("status")}},
      {"set_native_vibrancy", kSync, {boolean("enabled")}},
      {"set_training_active", kSync, {boolean("active")}},
      {"set_renderer_activity", kSync, {str("kind"), boolean("active")}},
      {"get_gpu_rendering", kSync, {}},
      {"set_gpu_rendering", kSync, {str("value")}},
      {"relaunch_to_apply_gpu_rendering", kSync, {}},
      {"studio_install_location", kSync, {}},
      {"reset_studio_install_location", kSync, {}},
      {"windows_long_paths_status", kSync, {}},
      {"set_app_menu_actions", kSync, {strings("enabled"), accelerators("accelerators")}},
      {"renderer_ready", kSync, {}},
      // Native paths, browser downloads and browser files.
      {"register_artifact_path", kBlocking, {str("kind"), str("path")}},
      {"register_native_model_path", kBlocking, {str("path")}},
      {"register_native_dataset_path", kBlocking, {str("path")}},
      {"register_native_attachment_path", kBlocking, {str("path")}},
      {"consume_native_path_token", kBlocking, {str("token"), str("operation")}},
      {"open_path_token", kBlocking, {str("token")}},
      {"reveal_path_token", kBlocking, {str("token")}},
      {"drain_native_intents", kSync, {}},
      {"cancel_native_file_save", kSync, {str("token")}},
      {"browser_download_exists", kSync, {strings("ids")}},
      {"browser_download_forget", kSync, {strings("ids")}},
      {"browser_download_decide", kSync, {str("id"), boolean("allow"), boolean("ask")}},
      {"browser_download_folder", kSync, {}},
      {"browser_download_folder_reset", kSync, {}},
      {"browser_file_path", kSync, {str("id")}},
      {"browser_file_reveal", kBlocking, {str("id")}},
      {"browser_file_open", kBlocking, {str("id"), optional(str("with"))}},
      {"browser_file_apps", kSync, {str("id")}},
      // Browser views.
      {"browser_view_grant", kSync, {str("tabId"), str("url")}},
      {"browser_view_action", kSync, {str("tabId"), str("action")}},
      {"browser_view_zoom", kSync, {str("tabId"), number("zoom")}},
      {"browser_view_supported", kSync, {}},
      {"browser_view_layered", kSync, {}},
      {"browser_view_show", kAsync,
       {optional(str("tabId")), optional(str("url")), optional(bounds("bounds")), optional(boolean("parked"))}},
      {"browser_view_navigate", kAsync, {str("tabId"), str("url")}},
      {"browser_view_open_background", kAsync, {str("tabId"), str("url"), bounds("bounds")}},
      {"browser_view_find", kAsync, {str("tabId"), str("query"), boolean("backwards")}},
      {"browser_view_annotate", kAsync, {str("tabId"), object("command")}},
      {"browser_view_agent", kAsync, {str("tabId"), object("command")}},
      {"browser_view_eval", kAsync, {str("tabId"), str("id"), str("doc"), str("code")}},
      {"browser_view_mute", kAsync, {str("tabId"), boolean("muted")}},
      {"browser_view_clear_data", kAsync, {optional(boolean("closeViews"))}},
      {"browser_view_close", kSync, {str("tabId"), optional(boolean("forgetLocal"))}},
      {"browser_view_input", kSync, {boolean("blocked"), bounds_list("exclude")}},
      {"browser_view_print", kAsync, {str("tabId")}},
      {"browser_capture", kAsync, {optional(str("tabId")), optional(bounds("bounds"))}},
      {"reset_microphone_permission", kAsync, {}},
      // Desktop authentication.
      {"desktop_auth", kBlocking, {}},
      {"desktop_mark_signed_out", kBlocking, {}},
      {"desktop_clear_signed_out", kBlocking, {}},
      // Managed studio environment.
      {"choose_studio_install_location", kBlocking, {}},
      {"enable_windows_long_paths", kBlocking, {}},
      // Desktop self-update.
      {"check_desktop_update", kBlocking, {}},
      {"download_desktop_update", kBlocking, {}},
      {"install_desktop_update", kBlocking, {}},
      {"desktop_update_bundle_status", kSync, {}},
      {"desktop_update_policy", kSync, {}},
      {"check_desktop_manual_update", kAsync, {}},
      {"desktop_update_cleanup_armed", kAsync, {}},
      {"resume_desktop_update_cleanup", kAsync, {}},
      // Browser downloads with raw bodies.
      request("browser_download_save", kBlocking),
      {"browser_download_folder_pick", kBlocking, {}},
      {"browser_download_open", kBlocking, {str("id")}},
      {"browser_download_reveal", kBlocking, {str("id")}},
      request("browser_file_local_copy", kBlocking),
      // Native files.
      {"begin_native_file_save", kBlocking, {str("fileName")}},
      request("append_native_file_save_chunk", kBlocking),
      {"finish_native_file_save", kBlocking, {str("token")}},
      request("save_native_file", kBlocking),
      {"save_native_file_from_url", kBlocking, {str("url"), str("fileName")}},
      {"download_logs_to_downloads", kBlocking, {str("url"), str("filename"), optional(str("uiToken"))}},
      {"native_saved_file_folder", kSync, {str("name")}},
      {"reveal_native_saved_file", kBlocking, {str("name")}},
      {"pick_native_chat_import", kBlocking, {}},
      {"read_native_chat_import_chunk", kBlocking, {str("token"), count("offset"), count("length")}},
      {"pick_native_training_config", kBlocking, {}},
      {"pick_native_model", kBlocking, {}},
      {"pick_native_model_folder", kBlocking, {}},
      {"pick_hugging_face_cache_dir", kBlocking, {}},
      {"pick_native_document_folder", kBlocking, {}},
      {"read_native_attachment_file", kBlocking, {str("token")}},
      {"read_native_clipboard_files", kBlocking, {}},
      {"read_native_clipboard_png", kBlocking, {}},
      // Diagnostics.
      // Reads the logs and probes the backend's health.
      {"collect_support_diagnostics", kBlocking, {object("snapshot")}},
  };
}

}  // namespace

// The reference stays valid until the process exits, and every call returns the same object.
// Initialization of a function-local static is thread-safe, so callers racing on the first call
// wait for one build of the table.
const CommandContract& app_command_contract() {
  // The lambda is called on the spot, which lets a const object be filled by code that has a
  // failure branch. It runs once; a failed outcome is kept as well and is not tried again.
  static const CommandContract contract = [] {
    auto made = CommandContract::make(specs());
    if (!made) {
      // A name listed twice is a bug of this table, which its tests catch.
      log::error("rorer_edazuri::host", "the command contract is broken: {}", made.error());
      // Falls back to a contract without any row of the table instead of stopping the process
      // here. The failure then shows up later: a builder given command bodies finds their names
      // outside the contract and build() fails, with the logged error telling why.
      return CommandContract();
    }
    // Moving the result first lets the finished contract be taken out of it rather than copied;
    // made is not used again after this.
    return std::move(made).value();
  }();
  return contract;
}

}  // namespace rorer_edazuri::host
