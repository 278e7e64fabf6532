import type { Shell, Unlisten } from "../shell/host";
import { validPort } from "./backend-address";
import { messages, type BackendController } from "./backend";
import { isShellOwnRequest, lastErrorLine, setupLineText } from "./output-lines";
import { redactSecrets } from "./redaction";
import { INSTALL_FINISHED_STEP, type AppStore } from "./store";

export const DISK_FULL_HINT =
  "The disk is full. Free some space on the drive that holds the Vozev studio folder, then choose Retry.";
/** The same for a backend that could not start or ended: the screen's button starts it again. */
export const BACKEND_DISK_FULL_HINT =
  "The disk is full. Free some space on the drive that holds the Vozev studio folder, then start the backend again.";
/** What to do after the backend ended, when nothing more particular is known. */
export const CRASH_REMEDY = "Start it again; if it keeps stopping, copy the support report and send it to support.";

/**
 * Whether a failure text says that the disk ran full, in the words of Windows, of Linux tools and of
 * the installer's own fallback. A repair's failure arrives as text alone.
 */
export function speaksOfFullDisk(text: string): boolean {
  return /not enough space on the disk|no space left on device|so the disk is full|\(os error (?:112|39)\)/i.test(text);
}

/** The hint shown under a failure when the disk ran full, in the words of the screen's own button. */
export function diskFullHint(store: AppStore): string | null {
  switch (store.status) {
    case "install-error":
      return store.diskFull ? DISK_FULL_HINT : null;
    case "repair-error":
      return speaksOfFullDisk(store.error ?? "") ? DISK_FULL_HINT : null;
    case "error":
      return speaksOfFullDisk(store.error ?? "") ? BACKEND_DISK_FULL_HINT : null;
    default:
      return null;
  }
}

/** A sentence ends in a full stop unless it ends in one of its own. */
function sentence(text: string): string {
  return /[.!?]$/.test(text) ? text : `${text}.`;
}

/**
 * Why the backend ended: what the shell learnt from its end (the signal or exit code, in words),
 * and its last error line, with secrets taken out (the user's folders stay: the output box above
 * shows them as well).
 */
export function crashMessage(output: readonly string[], reason = ""): string {
  const line = lastErrorLine(output);
  const parts = [`${messages.crashed}.`];
  if (reason.trim()) parts.push(sentence(reason.trim()));
  if (line) parts.push(sentence(`Its last error: ${redactSecrets(line)}`));
  parts.push(CRASH_REMEDY);
  return parts.join(" ");
}

function text(payload: unknown): string {
  return typeof payload === "string" ? payload : payload == null ? "" : String(payload);
}

function packages(payload: unknown): string[] {
  return Array.isArray(payload) ? payload.filter((p): p is string => typeof p === "string") : [];
}

/** Subscribes the store to the shell's backend and set-up events; resolves to one unlisten. */
export async function listenToShell(
  shell: Shell,
  store: AppStore,
  backend: BackendController,
): Promise<Unlisten> {
  const showSetupLine = (p: unknown) => {
    const shown = setupLineText(text(p));
    if (shown === null) return;
    store.setupLog.push(shown);
    store.changed();
  };
  const subscriptions: Array<[string, (payload: unknown) => void]> = [
    [
      "server-port",
      (p) => {
        const port = validPort(p);
        if (port) store.setPort(port);
      },
    ],
    [
      "server-log",
      (p) => {
        const line = text(p);
        // The shell's own health polls and sign-in proofs stay in its log; here they would push
        // the start lines away, and a proof's refusal would read as an error.
        if (isShellOwnRequest(line)) return;
        store.serverLog.push(line);
        store.changed();
      },
    ],
    [
      "server-crashed",
      (p) => {
        store.startAbandoned = true;
        if (store.startTimeoutReported) return;
        store.clearPort();
        store.fail(crashMessage(store.serverLog.all(), text(p)));
      },
    ],
    [
      "server-start-timeout",
      (p) => {
        store.startAbandoned = true;
        store.startTimeoutReported = true;
        store.fail(text(p) || messages.startTimeout);
      },
    ],
    ["install-progress", showSetupLine],
    ["repair-progress", showSetupLine],
    [
      "install-step",
      (p) => {
        const step = text(p);
        if (!store.installStepTexts.has(step)) {
          store.installStepTexts.add(step);
          store.installStep += 1;
          store.progressDetail = null;
        }
        store.changed();
      },
    ],
    [
      "install-progress-detail",
      (p) => {
        store.progressDetail = text(p);
        store.changed();
      },
    ],
    [
      "install-complete",
      () => {
        store.installStep = INSTALL_FINISHED_STEP;
        store.tries.install = 0;
        store.changed();
        // The install is there now: the preflight decides how the backend starts.
        void backend.preflight({ afterInstall: true });
      },
    ],
    [
      "install-failed",
      (p) => {
        const rec = (p ?? {}) as { message?: unknown; diskFull?: unknown };
        const message = text(rec.message) || "The installation failed.";
        store.setStatus("install-error", message);
        store.diskFull = rec.diskFull === true;
        store.changed();
      },
    ],
    [
      "install-needs-elevation",
      (p) => {
        store.elevation = { for: "install", packages: packages(p) };
        store.setStatus("needs-elevation");
      },
    ],
    [
      "repair-needs-elevation",
      (p) => {
        store.elevation = { for: "repair", packages: packages(p) };
        store.setStatus("needs-elevation");
      },
    ],
    [
      "repair-complete",
      () => {
        if (store.status !== "repairing") return;
        store.progressDetail = "Repair complete";
        store.tries.repair = 0;
        store.changed();
        void backend.preflight();
      },
    ],
    [
      "repair-failed",
      (p) => {
        if (store.status !== "repairing") return;
        store.setStatus("repair-error", text(p) || "The repair failed.");
      },
    ],
    [
      "tray-toggle-server",
      () => {
        if (store.status === "running") void backend.stop();
        else if (store.status === "stopped" || store.status === "error") void backend.start();
      },
    ],
  ];
  const unlisteners = await Promise.all(
    subscriptions.map(([event, handler]) => shell.listen(event, handler)),
  );
  return () => unlisteners.forEach((u) => u());
}
