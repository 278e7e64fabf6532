/**
 * The records the shell's commands take and answer, as the front end reads them. The shell's
 * command types (commands.generated.ts, written by the shell's build) name them.
 */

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

/**
 * A secret the shell holds, as the window may know it: its length, the characters it is made of
 * ("token": letters, digits and . _ ~ + / = -; "visible": printable ASCII) and SHA-256 over the
 * salt's bytes and the secret (both standard base64).
 */
export interface SecretFingerprint {
  length: number;
  characters: "token" | "visible";
  salt: string;
  digest: string;
}

/** What the window's own support report needs to be redacted as the shell's report is. */
export interface RedactionContext {
  studioHome: string | null;
  customStudioHome: string | null;
  profile: string | null;
  accountHome: string | null;
  secrets: SecretFingerprint[];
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
