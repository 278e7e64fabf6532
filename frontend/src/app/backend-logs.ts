import { rejectionText, type Shell } from "../shell/host";
import { storedValue, TOKEN_KEY } from "./auth";

const EXPORT_PATH = "/api/settings/debug/logs/export";
const FAILED_STATUS = /^Download failed with status (\d{3})\./;

const pad = (n: number) => String(n).padStart(2, "0");

/** What the common statuses of a failed download mean, in words a person reads. */
const STATUS_MEANINGS: Record<string, string> = {
  "400": "the request was not understood",
  "401": "not signed in",
  "403": "not allowed",
  "404": "not found",
  "408": "it waited too long",
  "413": "too large",
  "429": "too many requests",
  "500": "a fault in the server",
  "502": "bad gateway",
  "503": "unavailable for now",
  "504": "the gateway waited too long",
};

/**
 * The shell's "Download failed with status 404." as a sentence about what the server said: "The
 * server answered 404 (not found)." Other texts are returned unchanged.
 */
export function downloadFailureText(text: string): string {
  const status = FAILED_STATUS.exec(text)?.[1];
  if (!status) return text;
  const meaning = STATUS_MEANINGS[status];
  return `The server answered ${status}${meaning ? ` (${meaning})` : ""}.`;
}

/** "vozev-logs-" + local date as YYYYMMDD + "-" + local time as HHMMSS + ".zip". */
export function logsFileName(at: Date): string {
  const date = `${at.getFullYear()}${pad(at.getMonth() + 1)}${pad(at.getDate())}`;
  const time = `${pad(at.getHours())}${pad(at.getMinutes())}${pad(at.getSeconds())}`;
  return `vozev-logs-${date}-${time}.zip`;
}

/**
 * Has the shell download the backend's log archive into the Downloads folder. An expired
 * session (status 401) gets one sign-in refresh and one more try; a status the server answered
 * is said in words (see `downloadFailureText`).
 */
export async function downloadBackendLogs(
  shell: Shell,
  backendAddress: string,
  storage: Storage | null,
  refreshSignIn: () => Promise<void>,
  now: Date = new Date(),
): Promise<unknown> {
  const filename = logsFileName(now);
  const attempt = () =>
    shell.call("download_logs_to_downloads", {
      url: backendAddress + EXPORT_PATH,
      filename,
      uiToken: storedValue(storage, TOKEN_KEY),
    });
  try {
    try {
      return await attempt();
    } catch (e) {
      const status = FAILED_STATUS.exec(rejectionText(e))?.[1];
      if (status !== "401") throw e;
      await refreshSignIn();
      return await attempt();
    }
  } catch (e) {
    const text = rejectionText(e);
    throw FAILED_STATUS.test(text) ? downloadFailureText(text) : e;
  }
}
