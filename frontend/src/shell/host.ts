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

import type { RawCommandName, ShellCommands } from "./commands.generated";
import type { MonitorArea } from "./shell-types";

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

// ---- The records the shell's commands take and answer ----

export * from "./shell-types";

type NoArgs = undefined;

/** How the shell runs a command: before it answers anything else, or as a task of its own. */
export type CommandMode = "sync" | "async";

/** The framework services the front end calls: [arguments, answer]. */
interface FrameworkCommands {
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

/**
 * Commands the front end sends: [arguments, the answer it reads, mode] for the shell's own
 * commands, which the shell's build writes out from their declarations (commands.generated.ts),
 * and [arguments, answer] for framework services.
 */
export interface Commands extends ShellCommands, FrameworkCommands {}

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
  callRaw(cmd: RawCommandName, body: Uint8Array, headers: Record<string, string>): Promise<unknown> {
    if (!this.api) return Promise.reject("The desktop shell is not available in this page.");
    return this.api.invoke(cmd, body, { headers });
  }

  listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
    if (!this.api) return Promise.resolve(() => {});
    return this.api.listen(event, (e) => handler(e.payload as T));
  }
}
