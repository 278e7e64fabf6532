/**
 * The front end's one door to the desktop shell.
 *
 * The shell injects `window.__BRIX_HOST__` into the main webview at document start (main frame
 * only). Everything the front end asks of the shell goes through the typed client below, so the
 * shell's page-side bridge and the test fake implement exactly the same surface:
 *
 *   invoke(cmd, args?, options?)  commands; framework services are "plugin:<plugin>|<command>".
 *                                 Rejects with the error text as a string.
 *   listen(event, handler)        resolves to the unlisten function; the handler gets
 *                                 `{ event, payload }`.
 *   emit(event, payload?)         events from the page.
 *
 * Shell detection: the page counts as running in the shell when `window.__BRIX_HOST__` exists or
 * the page was loaded from the app origin's own scheme ("brix:"). No other global is used.
 *
 * Framework services and the argument shapes this module sends (all sizes in logical pixels):
 *   plugin:window|show, center, unmaximize, set_focus          { label }
 *   plugin:window|set_resizable                                 { label, value: boolean }
 *   plugin:window|set_size                                      { label, width, height }
 *   plugin:window|set_position                                  { label, x, y }
 *   plugin:window|set_size_constraints                          { label, constraints: null }
 *   plugin:window|current_monitor  → { x, y, width, height, scaleFactor } | null  (work area)
 *   plugin:window|minimize, toggle_maximize, close, start_dragging  { label }  (the title bar)
 *   plugin:window|start_resize_dragging     { label, value: "North" | "SouthEast" | … }
 *   plugin:window|title → string, is_maximized → boolean           { label }
 *   plugin:window-state|restore_state                           { label }
 *   plugin:process|restart
 *   plugin:opener|open_url                                      { url }
 *   plugin:clipboard-manager|write_text                         { text }
 *   plugin:deep-link|get_current   → string[] | null
 *   plugin:app|version             → string
 * Window notifications arrive as the events "window://focus" (payload: boolean focused) and
 * "window://resize" (also when the window is maximised, restored or minimised).
 */

export interface HostEvent<T = unknown> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

export interface InvokeOptions {
  headers?: Record<string, string>;
}

export interface HostApi {
  invoke(
    cmd: string,
    args?: Record<string, unknown> | ArrayBuffer | Uint8Array,
    options?: InvokeOptions,
  ): Promise<unknown>;
  listen(event: string, handler: (e: HostEvent) => void): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<void>;
}

declare global {
  interface Window {
    __BRIX_HOST__?: HostApi;
  }
}

export function hostApi(): HostApi | null {
  return typeof window !== "undefined" && window.__BRIX_HOST__ ? window.__BRIX_HOST__ : null;
}

export function runningInShell(): boolean {
  if (typeof window === "undefined") return false;
  return !!window.__BRIX_HOST__ || window.location.protocol === "brix:";
}

/** A command's rejection as the text the shell sent (or a readable fallback). */
export function rejectionText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === "object" && "message" in reason) {
    const m = (reason as { message: unknown }).message;
    if (typeof m === "string") return m;
  }
  return reason === undefined || reason === null ? "" : String(reason);
}

// ---- The answers the front end reads ----

export type PreflightDisposition =
  | "attached_ready"
  | "owned_ready"
  | "managed_ready"
  | "owned_stale"
  | "managed_stale"
  | "external_conflict"
  | "not_installed";

export interface PreflightAnswer {
  disposition: PreflightDisposition;
  port?: number | null;
  reason?: string | null;
  can_auto_repair?: boolean;
}

export type DesktopAuthAnswer =
  | { signed_out: unknown }
  | { login_required: unknown }
  | { access_token: string; refresh_token: string };

export interface UpdatePolicy {
  mode: "in_app" | "manual_linux_package";
  releasePageBaseUrl?: string;
  releaseTagPrefix?: string;
}

export interface DesktopUpdateInfo {
  version: string;
  currentVersion?: string;
  body?: string | null;
  date?: string | null;
  rawJson?: Record<string, unknown> | null;
  pypiVersion?: string | null;
}

export interface InstallLocation {
  path: string;
  is_default: boolean;
  can_change: boolean;
}

export type GpuRendering = "auto" | "on" | "off";

export interface GpuRenderingStatus {
  setting: GpuRendering;
  configurable: boolean;
  restartRequired: boolean;
}

/** A path the shell registered: its token, good for the operations it names until it expires. */
export interface NativePathToken {
  token: string;
  kind: "model" | "dataset" | "attachment" | "document-folder" | "artifact";
  displayLabel: string;
  allowedOperations: NativePathOperation[];
  expiresAtMs: number;
  sizeBytes: number | null;
  modifiedMs: number | null;
}

export type NativePathOperation =
  | "validate-model"
  | "load-model"
  | "dataset-preview"
  | "dataset-import"
  | "attach"
  | "link-documents"
  | "reveal"
  | "open";

export interface NativeIntent {
  id: string;
  kind: NativePathToken["kind"];
  sourceKind: "dialog" | "drop" | "deep-link" | "file-association" | "artifact";
  path: NativePathToken;
  displayLabel: string;
}

/** A signed lease the backend accepts instead of a path. */
export interface NativePathLease {
  nativePathLease: string;
  displayLabel: string;
  expiresAtMs: number;
}

/** A rectangle of the main window's page, in its logical pixels, with the page's width. */
export interface ViewBounds {
  x: number;
  y: number;
  width: number;
  height: number;
  viewportWidth: number;
}

/** The effective browser download folder, and whether the user chose it. */
export interface DownloadFolderStatus {
  path: string;
  custom: boolean;
}

export interface MonitorArea {
  x: number;
  y: number;
  width: number;
  height: number;
  scaleFactor?: number;
}

type NoArgs = undefined;

/** How the shell runs a command: before it answers anything else, or as a task of its own. */
export type CommandMode = "sync" | "async";

/**
 * Commands the front end sends: [arguments, the answer it reads, mode] for the shell's own
 * commands, [arguments, answer] for framework services. The shell's command contract
 * (command-contract.json, written by the shell's build) must agree on every name, argument key and
 * mode; a unit test holds the two together.
 */
export interface Commands {
  desktop_preflight: [NoArgs, PreflightAnswer, "async"];
  start_managed_server: [{ port: number }, unknown, "async"];
  start_server: [{ port: number }, unknown, "async"];
  stop_server: [NoArgs, unknown, "async"];
  check_health: [{ port: number }, unknown, "async"];
  check_backend_present: [{ port: number }, unknown, "async"];
  check_backend_is_gone: [{ port: number }, unknown, "async"];
  start_install: [{ skipLongPaths: boolean; chatOnly: boolean }, unknown, "async"];
  start_managed_repair: [{ forceInstaller: boolean }, unknown, "async"];
  install_system_packages: [{ packages: string[] }, unknown, "sync"];
  cancel_pending_elevation: [NoArgs, unknown, "sync"];
  windows_long_paths_status: [NoArgs, unknown, "sync"];
  enable_windows_long_paths: [NoArgs, unknown, "async"];
  studio_install_location: [NoArgs, InstallLocation, "sync"];
  choose_studio_install_location: [NoArgs, InstallLocation | null, "async"];
  reset_studio_install_location: [NoArgs, InstallLocation | null, "sync"];
  start_backend_update: [NoArgs, unknown, "async"];
  confirm_backend_update: [NoArgs, unknown, "async"];
  collect_support_diagnostics: [{ snapshot: unknown }, unknown, "async"];
  open_logs_dir: [NoArgs, unknown, "sync"];
  download_logs_to_downloads: [{ url: string; filename: string; uiToken: string | null }, string, "async"];
  renderer_ready: [NoArgs, unknown, "sync"];
  desktop_auth: [NoArgs, DesktopAuthAnswer, "async"];
  desktop_mark_signed_out: [NoArgs, unknown, "async"];
  desktop_clear_signed_out: [NoArgs, unknown, "async"];
  desktop_update_policy: [NoArgs, UpdatePolicy, "sync"];
  check_desktop_update: [NoArgs, DesktopUpdateInfo | null, "async"];
  check_desktop_manual_update: [NoArgs, DesktopUpdateInfo | null, "async"];
  download_desktop_update: [NoArgs, unknown, "async"];
  desktop_update_bundle_status: [NoArgs, { downloaded: boolean; version?: string | null }, "sync"];
  install_desktop_update: [NoArgs, unknown, "async"];
  desktop_update_cleanup_armed: [NoArgs, unknown, "async"];
  resume_desktop_update_cleanup: [NoArgs, unknown, "async"];
  mark_in_app_relaunch: [NoArgs, unknown, "sync"];
  clear_in_app_relaunch: [NoArgs, unknown, "sync"];
  has_initialized_app_window_layout: [NoArgs, boolean, "sync"];
  has_saved_window_state: [NoArgs, boolean, "sync"];
  take_native_layout_restored: [NoArgs, boolean, "sync"];
  was_launched_hidden: [NoArgs, boolean, "sync"];
  mark_app_window_layout_initialized: [NoArgs, unknown, "sync"];
  reset_app_window_layout_initialized: [NoArgs, unknown, "sync"];
  reveal_main_window: [NoArgs, unknown, "sync"];
  set_tray_server_status: [{ status: string }, unknown, "sync"];
  get_close_to_tray: [NoArgs, boolean, "sync"];
  set_close_to_tray: [{ enabled: boolean }, boolean, "sync"];
  get_launch_at_login: [NoArgs, boolean, "sync"];
  set_launch_at_login: [{ enabled: boolean }, boolean, "sync"];
  get_gpu_rendering: [NoArgs, GpuRenderingStatus, "sync"];
  set_gpu_rendering: [{ value: GpuRendering }, GpuRenderingStatus, "sync"];
  relaunch_to_apply_gpu_rendering: [NoArgs, boolean, "sync"];
  set_renderer_activity: [{ kind: string; active: boolean }, unknown, "sync"];
  begin_native_file_save: [{ fileName: string }, string | null, "async"];
  finish_native_file_save: [{ token: string }, string, "async"];
  cancel_native_file_save: [{ token: string }, unknown, "sync"];
  native_saved_file_folder: [{ name: string }, string | null, "sync"];
  reveal_native_saved_file: [{ name: string }, unknown, "async"];
  save_native_file_from_url: [{ url: string; fileName: string }, string | null, "async"];
  pick_native_chat_import: [NoArgs, { name: string; size: number; token: string } | null, "async"];
  read_native_chat_import_chunk: [{ token: string; offset: number; length: number }, ArrayBuffer, "async"];
  read_native_clipboard_files: [NoArgs, { name: string; mimeType: string; base64: string }[], "async"];
  read_native_clipboard_png: [NoArgs, ArrayBuffer, "async"];
  native_path_leases_usable: [NoArgs, boolean, "async"];
  register_native_model_path: [{ path: string }, NativeIntent, "async"];
  register_native_dataset_path: [{ path: string }, NativeIntent, "async"];
  register_native_attachment_path: [{ path: string }, NativeIntent, "async"];
  consume_native_path_token: [{ token: string; operation: NativePathOperation }, NativePathLease, "async"];
  reveal_path_token: [{ token: string }, null, "async"];
  drain_native_intents: [NoArgs, NativeIntent[], "sync"];
  read_native_attachment_file: [{ token: string }, { name: string; mimeType: string; base64: string }, "async"];
  pick_native_document_folder: [
    NoArgs,
    { token: string; displayName: string; expiresAtMs: number } | null,
    "async",
  ];
  pick_native_training_config: [NoArgs, { name: string; content: string } | null, "async"];
  pick_native_model_folder: [NoArgs, string | null, "async"];
  pick_hugging_face_cache_dir: [NoArgs, string | null, "async"];
  open_models_dir: [{ path: string }, unknown, "sync"];
  browser_view_supported: [NoArgs, boolean, "sync"];
  browser_view_layered: [NoArgs, boolean, "sync"];
  browser_view_input: [{ blocked: boolean; exclude: ViewBounds[] }, null, "sync"];
  browser_view_show: [
    { tabId: string | null; url?: string; bounds?: ViewBounds; parked?: boolean },
    null,
    "async",
  ];
  browser_view_navigate: [{ tabId: string; url: string }, null, "async"];
  browser_view_open_background: [{ tabId: string; url: string; bounds: ViewBounds }, null, "async"];
  browser_view_grant: [{ tabId: string; url: string }, null, "sync"];
  browser_view_action: [{ tabId: string; action: "back" | "forward" | "reload" | "focus" | "blur" }, null, "sync"];
  browser_view_zoom: [{ tabId: string; zoom: number }, null, "sync"];
  browser_view_find: [{ tabId: string; query: string; backwards: boolean }, boolean, "async"];
  browser_view_mute: [{ tabId: string; muted: boolean }, null, "async"];
  browser_view_close: [{ tabId: string; forgetLocal?: boolean }, null, "sync"];
  browser_view_clear_data: [{ closeViews?: boolean }, null, "async"];
  browser_view_print: [{ tabId: string }, null, "async"];
  browser_capture: [{ tabId?: string; bounds?: ViewBounds }, ArrayBuffer | Uint8Array, "async"];
  browser_view_agent: [
    { tabId: string; command: { op: Record<string, unknown>; code?: string | null } },
    { installed: boolean; result: unknown },
    "async",
  ];
  browser_download_decide: [{ id: string; allow: boolean; ask: boolean }, null, "sync"];
  browser_download_exists: [{ ids: string[] }, boolean[], "sync"];
  browser_download_forget: [{ ids: string[] }, null, "sync"];
  browser_download_open: [{ id: string }, null, "async"];
  browser_download_reveal: [{ id: string }, null, "async"];
  browser_download_folder: [NoArgs, DownloadFolderStatus, "sync"];
  browser_download_folder_pick: [NoArgs, DownloadFolderStatus | null, "async"];
  browser_download_folder_reset: [NoArgs, DownloadFolderStatus, "sync"];
  "plugin:window|show": [{ label: string }, unknown];
  "plugin:window|center": [{ label: string }, unknown];
  "plugin:window|unmaximize": [{ label: string }, unknown];
  "plugin:window|set_resizable": [{ label: string; value: boolean }, unknown];
  "plugin:window|set_size": [{ label: string; width: number; height: number }, unknown];
  "plugin:window|set_position": [{ label: string; x: number; y: number }, unknown];
  "plugin:window|set_size_constraints": [{ label: string; constraints: null }, unknown];
  "plugin:window|current_monitor": [{ label: string }, MonitorArea | null];
  "plugin:window|title": [{ label: string }, string];
  "plugin:window|is_maximized": [{ label: string }, boolean];
  "plugin:window|minimize": [{ label: string }, unknown];
  "plugin:window|toggle_maximize": [{ label: string }, unknown];
  "plugin:window|close": [{ label: string }, unknown];
  "plugin:window|start_dragging": [{ label: string }, unknown];
  "plugin:window|start_resize_dragging": [{ label: string; value: string }, unknown];
  "plugin:window-state|restore_state": [{ label: string }, unknown];
  "plugin:process|restart": [NoArgs, unknown];
  "plugin:opener|open_url": [{ url: string }, unknown];
  "plugin:clipboard-manager|write_text": [{ text: string }, unknown];
  "plugin:deep-link|get_current": [NoArgs, string[] | null];
  "plugin:app|version": [NoArgs, string];
}

export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K][0];
export type AnswerOf<K extends CommandName> = Commands[K][1];

/** The typed client. Outside the shell every call rejects with a plain sentence. */
export class Shell {
  constructor(private readonly api: HostApi | null) {}

  get available(): boolean {
    return this.api !== null;
  }

  call<K extends CommandName>(
    cmd: K,
    ...args: ArgsOf<K> extends undefined ? [] : [ArgsOf<K>]
  ): Promise<AnswerOf<K>> {
    if (!this.api) return Promise.reject("The desktop shell is not available in this page.");
    const payload = args[0] as Record<string, unknown> | undefined;
    return this.api.invoke(cmd, payload) as Promise<AnswerOf<K>>;
  }

  /** A raw-body command: the body is the bytes themselves, parameters travel as headers. */
  callRaw(cmd: string, body: Uint8Array, headers: Record<string, string>): Promise<unknown> {
    if (!this.api) return Promise.reject("The desktop shell is not available in this page.");
    return this.api.invoke(cmd, body, { headers });
  }

  listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
    if (!this.api) return Promise.resolve(() => {});
    return this.api.listen(event, (e) => handler(e.payload as T));
  }
}
