// The shell's commands as the front end calls them: [arguments, answer, mode]. Written by the
// shell's build from the declarations beside the commands' bodies; change those, not this file.
import type {
  DesktopAuthAnswer,
  DesktopUpdateInfo,
  DownloadFolderStatus,
  GpuRendering,
  GpuRenderingStatus,
  InstallLocation,
  NativeIntent,
  NativePathLease,
  NativePathOperation,
  PreflightAnswer,
  RedactionContext,
  UpdatePolicy,
  ViewBounds,
} from "./shell-types";

export interface ShellCommands {
  desktop_preflight: [undefined, PreflightAnswer, "async"];
  check_install_status: [undefined, unknown, "async"];
  confirm_backend_update: [undefined, unknown, "async"];
  cancel_pending_elevation: [undefined, unknown, "sync"];
  install_system_packages: [{ packages: string[] }, unknown, "sync"];
  studio_install_location: [undefined, InstallLocation, "sync"];
  reset_studio_install_location: [undefined, InstallLocation | null, "sync"];
  windows_long_paths_status: [undefined, unknown, "sync"];
  choose_studio_install_location: [undefined, InstallLocation | null, "async"];
  enable_windows_long_paths: [undefined, unknown, "async"];
  start_managed_repair: [{ forceInstaller?: boolean | null }, unknown, "async"];
  start_install: [{ skipLongPaths?: boolean | null; chatOnly?: boolean | null }, unknown, "async"];
  start_backend_update: [undefined, unknown, "async"];
  start_server: [{ port: number }, unknown, "async"];
  start_managed_server: [{ port: number }, unknown, "async"];
  stop_server: [undefined, unknown, "async"];
  check_health: [{ port: number }, unknown, "async"];
  check_backend_present: [{ port: number }, unknown, "async"];
  check_backend_is_gone: [{ port: number }, unknown, "async"];
  native_path_leases_usable: [undefined, boolean, "async"];
  open_models_dir: [{ path: string }, unknown, "sync"];
  open_logs_dir: [undefined, unknown, "sync"];
  get_server_logs: [undefined, string[], "sync"];
  reset_app_window_layout_initialized: [undefined, unknown, "sync"];
  mark_app_window_layout_initialized: [undefined, unknown, "sync"];
  has_initialized_app_window_layout: [undefined, boolean, "sync"];
  take_native_layout_restored: [undefined, boolean, "sync"];
  has_saved_window_state: [undefined, boolean, "sync"];
  reveal_main_window: [undefined, unknown, "sync"];
  was_launched_hidden: [undefined, boolean, "sync"];
  mark_in_app_relaunch: [undefined, unknown, "sync"];
  clear_in_app_relaunch: [undefined, unknown, "sync"];
  get_close_to_tray: [undefined, boolean, "sync"];
  set_close_to_tray: [{ enabled: boolean }, boolean, "sync"];
  get_launch_at_login: [undefined, boolean, "sync"];
  set_launch_at_login: [{ enabled: boolean }, boolean, "sync"];
  set_tray_server_status: [{ status: string }, unknown, "sync"];
  set_training_active: [{ active: boolean }, unknown, "sync"];
  set_renderer_activity: [{ kind: string; active: boolean }, unknown, "sync"];
  get_gpu_rendering: [undefined, GpuRenderingStatus, "sync"];
  set_gpu_rendering: [{ value: GpuRendering }, GpuRenderingStatus, "sync"];
  relaunch_to_apply_gpu_rendering: [undefined, boolean, "sync"];
  check_desktop_update: [undefined, DesktopUpdateInfo | null, "async"];
  download_desktop_update: [undefined, unknown, "async"];
  install_desktop_update: [undefined, unknown, "async"];
  desktop_update_bundle_status: [undefined, { downloaded: boolean; version?: string | null }, "sync"];
  desktop_update_policy: [undefined, UpdatePolicy, "sync"];
  check_desktop_manual_update: [undefined, DesktopUpdateInfo | null, "async"];
  desktop_update_cleanup_armed: [undefined, unknown, "async"];
  resume_desktop_update_cleanup: [undefined, unknown, "async"];
  register_artifact_path: [{ kind: string; path: string }, unknown, "async"];
  register_native_model_path: [{ path: string }, NativeIntent, "async"];
  register_native_dataset_path: [{ path: string }, NativeIntent, "async"];
  register_native_attachment_path: [{ path: string }, NativeIntent, "async"];
  consume_native_path_token: [{ token: string; operation: NativePathOperation }, NativePathLease, "async"];
  open_path_token: [{ token: string }, unknown, "async"];
  reveal_path_token: [{ token: string }, null, "async"];
  drain_native_intents: [undefined, NativeIntent[], "sync"];
  read_native_attachment_file: [{ token: string }, { name: string; mimeType: string; base64: string }, "async"];
  pick_native_training_config: [undefined, { name: string; content: string } | null, "async"];
  pick_native_model: [undefined, unknown, "async"];
  pick_native_model_folder: [undefined, string | null, "async"];
  pick_hugging_face_cache_dir: [undefined, string | null, "async"];
  pick_native_document_folder: [undefined, { token: string; displayName: string; expiresAtMs: number } | null, "async"];
  begin_native_file_save: [{ fileName: string }, string | null, "async"];
  finish_native_file_save: [{ token: string }, string, "async"];
  save_native_file_from_url: [{ url: string; fileName: string }, string | null, "async"];
  download_logs_to_downloads: [{ url: string; filename: string; uiToken?: string | null }, string, "async"];
  native_saved_file_folder: [{ name: string }, string | null, "sync"];
  reveal_native_saved_file: [{ name: string }, unknown, "async"];
  cancel_native_file_save: [{ token: string }, unknown, "sync"];
  pick_native_chat_import: [undefined, { name: string; size: number; token: string } | null, "async"];
  read_native_chat_import_chunk: [{ token: string; offset: number; length: number }, ArrayBuffer, "async"];
  read_native_clipboard_files: [undefined, { name: string; mimeType: string; base64: string }[], "async"];
  read_native_clipboard_png: [undefined, ArrayBuffer, "async"];
  browser_download_exists: [{ ids: string[] }, boolean[], "sync"];
  browser_download_forget: [{ ids: string[] }, null, "sync"];
  browser_download_decide: [{ id: string; allow: boolean; ask: boolean }, null, "sync"];
  browser_download_folder: [undefined, DownloadFolderStatus, "sync"];
  browser_download_folder_reset: [undefined, DownloadFolderStatus, "sync"];
  browser_download_folder_pick: [undefined, DownloadFolderStatus | null, "async"];
  browser_download_open: [{ id: string }, null, "async"];
  browser_download_reveal: [{ id: string }, null, "async"];
  browser_file_path: [{ id: string }, string, "sync"];
  browser_file_reveal: [{ id: string }, unknown, "async"];
  browser_file_open: [{ id: string; with?: string | null }, unknown, "async"];
  browser_file_apps: [{ id: string }, unknown, "sync"];
  get_tray_icon_visible: [undefined, unknown, "sync"];
  set_tray_icon_visible: [{ enabled: boolean }, unknown, "sync"];
  set_native_vibrancy: [{ enabled: boolean }, unknown, "sync"];
  set_app_menu_actions: [{ enabled: string[]; accelerators: Record<string, string | null> }, unknown, "sync"];
  renderer_ready: [undefined, unknown, "sync"];
  browser_view_supported: [undefined, boolean, "sync"];
  browser_view_layered: [undefined, boolean, "sync"];
  desktop_auth: [undefined, DesktopAuthAnswer, "async"];
  desktop_mark_signed_out: [undefined, unknown, "async"];
  desktop_clear_signed_out: [undefined, unknown, "async"];
  collect_support_diagnostics: [{ snapshot: unknown }, unknown, "async"];
  support_redaction_context: [undefined, RedactionContext, "async"];
  browser_view_grant: [{ tabId: string; url: string }, null, "sync"];
  browser_view_action: [{ tabId: string; action: "back" | "forward" | "stop" | "reload" | "focus" | "blur" }, null, "sync"];
  browser_view_zoom: [{ tabId: string; zoom: number }, null, "sync"];
  browser_view_show: [{ tabId?: string | null; url?: string | null; bounds?: ViewBounds | null; parked?: boolean | null }, null, "async"];
  browser_view_navigate: [{ tabId: string; url: string }, null, "async"];
  browser_view_open_background: [{ tabId: string; url: string; bounds: ViewBounds }, null, "async"];
  browser_view_find: [{ tabId: string; query: string; backwards: boolean }, boolean, "async"];
  browser_view_annotate: [{ tabId: string; command: Record<string, unknown> }, unknown, "async"];
  browser_view_agent: [{ tabId: string; command: { op: Record<string, unknown>; code?: string | null } }, { installed: boolean; result: unknown }, "async"];
  browser_view_eval: [{ tabId: string; id: string; doc: string; code: string }, unknown, "async"];
  browser_view_close: [{ tabId: string; forgetLocal?: boolean | null }, null, "sync"];
  browser_view_input: [{ blocked: boolean; exclude: ViewBounds[] }, null, "sync"];
  browser_view_mute: [{ tabId: string; muted: boolean }, null, "async"];
  browser_view_clear_data: [{ closeViews?: boolean | null }, null, "async"];
  browser_view_print: [{ tabId: string }, null, "async"];
  browser_capture: [{ tabId?: string | null; bounds?: ViewBounds | null }, ArrayBuffer | Uint8Array, "async"];
  reset_microphone_permission: [undefined, unknown, "async"];
}

/** Commands whose body is the raw bytes, with their parameters in headers. */
export type RawCommandName = "append_native_file_save_chunk" | "save_native_file" | "browser_download_save" | "browser_file_local_copy";

// The browser tabs' event, written from its records in the shell's browser module.
/** One "vozev-browser" event: tagged by `kind`, always naming the tab. */
export type BrowserEvent =
  | { kind: "load"; tabId: string; url: string; loading: boolean }
  | { kind: "title"; tabId: string; title: string }
  | { kind: "url"; tabId: string; url: string }
  | {
      kind: "history";
      tabId: string;
      canGoBack: boolean;
      canGoForward: boolean;
      icon: string | null;
    }
  | { kind: "newTab"; tabId: string; url: string }
  | { kind: "refused"; tabId: string; url: string }
  | { kind: "external"; tabId: string; url: string }
  | {
      kind: "download";
      tabId: string;
      url: string;
      name: string;
      path: string | null;
      size: number | null;
      done: boolean;
      success: boolean;
      downloadId: string | null;
      marked: boolean | null;
      promptId: string | null;
    }
  | { kind: "downloadCancelled"; tabId: string; url: string; promptId: string }
  | {
      kind: "downloadPrompt";
      tabId: string;
      url: string;
      site: string;
      name: string;
      id: string;
      saveAs: boolean;
      size: number | null;
    }
  | { kind: "newTabsRefused"; tabId: string; count: number }
  | { kind: "unanswered"; tabId: string; url: string; seconds: number };
