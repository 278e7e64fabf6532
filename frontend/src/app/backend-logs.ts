import { rejectionText, type Shell } from "../shell/host";
import { storedValue, TOKEN_KEY } from "./auth";

const EXPORT_PATH = "/api/settings/debug/logs/export";
const FAILED_STATUS = /^Download failed with status (\d{3})\./;

const pad = (n: number) => String(n).padStart(2, "0");

/** "vozev-logs-" + local date as YYYYMMDD + "-" + local time as HHMMSS + ".zip". */
export function logsFileName(at: Date): string {
  const date = `${at.getFullYear()}${pad(at.getMonth() + 1)}${pad(at.getDate())}`;
  const time = `${pad(at.getHours())}${pad(at.getMinutes())}${pad(at.getSeconds())}`;
  return `vozev-logs-${date}-${time}.zip`;
}

/**
 * Has the shell download the backend's log archive into the Downloads folder. An expired
 * session (status 401) gets one sign-in refresh and one more try.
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
    return await attempt();
  } catch (e) {
    const status = FAILED_STATUS.exec(rejectionText(e))?.[1];
    if (status !== "401") throw e;
    await refreshSignIn();
    return await attempt();
  }
}
