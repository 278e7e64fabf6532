import { rejectionText, type Shell } from "../shell/host";
import { REFRESH_KEY, storedValue, TOKEN_KEY } from "./auth";
import type { RedactionContext } from "../shell/shell-types";
import { redactWithContext } from "./redaction";
import type { AppStore } from "./store";

/** The front end's own status record, sent with a support-report request. */
export function statusSnapshot(store: AppStore, version: string | null) {
  return {
    status: store.status,
    error: store.error,
    port: store.port,
    external: store.external,
    appVersion: version,
    userAgent: typeof navigator === "undefined" ? null : navigator.userAgent,
    path: typeof window === "undefined" ? null : window.location.pathname,
  };
}

/** The lines of backend output a report of the window's own carries. */
const REPORTED_LOG_LINES = 50;

/**
 * What the window's own report needs to be redacted as the shell's report is (the folders the
 * shell names and fingerprints of the secrets it holds), kept in the store; the last one stays
 * when the shell does not answer.
 */
export async function refreshRedactionContext(shell: Shell, store: AppStore): Promise<RedactionContext | null> {
  try {
    store.redactionContext = await shell.call("support_redaction_context");
  } catch {
    // The last context the shell gave, if any, serves.
  }
  return store.redactionContext;
}

/**
 * A plain report of the front end's view, for when the shell cannot collect its own. It goes
 * through the shell's redaction rules with the shell's redaction context, and with the stored
 * sign-in tokens removed wherever they appear. The backend output is redacted whole before its
 * last lines are taken: a key cut by that cut would otherwise lose the lines that show what it is.
 */
export async function localReport(
  store: AppStore,
  version: string | null,
  why: string,
  storage: Storage | null = null,
  context: RedactionContext | null = store.redactionContext,
): Promise<string> {
  const known = [storedValue(storage, TOKEN_KEY), storedValue(storage, REFRESH_KEY)];
  const redacted = (text: string) => redactWithContext(text, known, context);
  const snapshot = statusSnapshot(store, version);
  const status = [
    "Vozev support report (collected by the window; the shell could not collect one)",
    `Reason: ${why || "unknown"}`,
    ...Object.entries(snapshot).map(([k, v]) => `${k}: ${v === null ? "none" : String(v)}`),
  ];
  const output = (await redacted(store.serverLog.all().join("\n"))).split("\n").slice(-REPORTED_LOG_LINES);
  return [await redacted(status.join("\n")), "", "Last backend output:", ...output].join("\n");
}

/** Collects the report (the shell's, or the window's own) and copies it to the clipboard. */
export async function copySupportReport(
  shell: Shell,
  store: AppStore,
  version: string | null,
  storage: Storage | null = null,
): Promise<string> {
  let report: string;
  try {
    const answer = await shell.call("collect_support_diagnostics", {
      snapshot: statusSnapshot(store, version),
    });
    report = typeof answer === "string" ? answer : JSON.stringify(answer, null, 2);
  } catch (e) {
    const context = await refreshRedactionContext(shell, store);
    report = await localReport(store, version, rejectionText(e), storage, context);
  }
  try {
    await copyText(shell, report);
    return "Support report copied to the clipboard.";
  } catch (e) {
    return `The support report could not be copied: ${rejectionText(e) || "the clipboard refused it"}.`;
  }
}

/** Puts text on the clipboard through the shell, else through the page; rejects when neither can. */
export async function copyText(shell: Shell, text: string): Promise<void> {
  try {
    await shell.call("plugin:clipboard-manager|write_text", { text });
  } catch {
    await navigator.clipboard.writeText(text);
  }
}
