import {
  rejectionText,
  type DesktopUpdateInfo,
  type Shell,
  type UpdatePolicy,
} from "../shell/host";
import { setupLineText } from "./output-lines";

export const DOWNLOAD_EVENT = "desktop-update-download";

/** What is assumed when the shell cannot say how this install is updated. */
const FALLBACK_POLICY: UpdatePolicy = { mode: "manual_linux_package", releaseTagPrefix: "v" };

function dropV(version: string): string {
  return version.startsWith("v") ? version.slice(1) : version;
}

/** Two versions are the same when they are equal after dropping one leading "v". */
export function sameVersion(a: string | null | undefined, b: string | null | undefined): boolean {
  return typeof a === "string" && typeof b === "string" && dropV(a) === dropV(b);
}

const RELEASE_VERSION = /^\d+\.\d+\.\d+(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$/;

/** The release page of a version for installs updated by their package manager. */
export function releasePageUrl(policy: UpdatePolicy, version: string): string {
  const v = dropV(version.trim());
  if (!RELEASE_VERSION.test(v)) throw `Invalid desktop update version: ${version}`;
  return `${policy.releasePageBaseUrl ?? ""}${policy.releaseTagPrefix ?? ""}${v}`;
}

/** Download progress in whole percent, capped at 100; 0 while the total is unknown. */
export function downloadPercent(downloaded: unknown, total: unknown): number {
  if (typeof total !== "number" || !(total > 0) || typeof downloaded !== "number") return 0;
  return Math.min(100, Math.round((downloaded / total) * 100));
}

export class DesktopUpdater {
  policy: UpdatePolicy = FALLBACK_POLICY;
  private policyKnown = false;

  constructor(private readonly shell: Shell) {}

  async readPolicy(): Promise<UpdatePolicy> {
    try {
      this.policy = await this.shell.call("desktop_update_policy");
      this.policyKnown = true;
    } catch {
      this.policy = FALLBACK_POLICY;
      this.policyKnown = false;
    }
    return this.policy;
  }

  /** Looks for a newer release; null when this one is current. */
  async check(): Promise<DesktopUpdateInfo | null> {
    if (this.policy.mode !== "manual_linux_package") {
      return (await this.shell.call("check_desktop_update")) ?? null;
    }
    const manual = (await this.shell.call("check_desktop_manual_update")) ?? null;
    if (manual || this.policyKnown) return manual;
    return (await this.shell.call("check_desktop_update")) ?? null;
  }

  /** Opens the release page of a version in the default browser. */
  async openReleasePage(version: string): Promise<void> {
    const url = releasePageUrl(this.policy, version);
    await this.shell.call("plugin:opener|open_url", { url });
  }

  /** Downloads the update, reporting progress of that version only, and checks the result. */
  async download(version: string, onProgress: (percent: number) => void): Promise<void> {
    const unlisten = await this.shell.listen<{ version?: unknown; downloaded?: unknown; total?: unknown }>(
      DOWNLOAD_EVENT,
      (p) => {
        if (!p || typeof p.version !== "string" || !sameVersion(p.version, version)) return;
        onProgress(downloadPercent(p.downloaded, p.total));
      },
    );
    try {
      await this.shell.call("download_desktop_update");
      const status = await this.shell.call("desktop_update_bundle_status");
      if (!status || status.downloaded !== true || !sameVersion(status.version, version)) {
        throw `Desktop update ${version} was not downloaded.`;
      }
    } finally {
      unlisten();
    }
  }

  /** Updates the backend first and waits for its outcome; false when the user declined. */
  async updateBackend(onProgress: (line: string) => void): Promise<boolean> {
    if (!(await this.shell.call("confirm_backend_update"))) return false;
    let settle!: (error: string | null) => void;
    const outcome = new Promise<string | null>((resolve) => (settle = resolve));
    const unlisteners = await Promise.all([
      this.shell.listen<unknown>("update-progress", (p) => {
        const shown = setupLineText(String(p ?? ""));
        if (shown !== null) onProgress(shown);
      }),
      this.shell.listen("update-complete", () => settle(null)),
      this.shell.listen<unknown>("update-failed", (p) =>
        settle(typeof p === "string" && p ? p : "The backend update failed."),
      ),
    ]);
    try {
      await this.shell.call("start_backend_update");
      const error = await outcome;
      if (error !== null) throw error;
      return true;
    } finally {
      unlisteners.forEach((u) => u());
    }
  }

  /** Installs the downloaded update and relaunches into it. */
  async installAndRelaunch(): Promise<void> {
    const activity = (active: boolean) =>
      this.shell.call("set_renderer_activity", { kind: "shell_update", active }).catch(() => {});
    await activity(true);
    try {
      await this.shell.call("install_desktop_update");
    } finally {
      await activity(false);
    }
    await this.shell.call("mark_in_app_relaunch");
    try {
      await this.shell.call("plugin:process|restart");
    } catch (e) {
      await this.shell.call("clear_in_app_relaunch").catch(() => {});
      await this.shell.call("resume_desktop_update_cleanup").catch(() => {});
      throw rejectionText(e) || "Vozev could not restart to finish the update. Restart it yourself.";
    }
  }
}
