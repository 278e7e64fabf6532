/**
 * What the set-up and backend output boxes show of the lines the shell forwards. The installer
 * and the studio's update speak a line protocol to the shell ("[TAURI:STEP] Installing…"); the
 * shell logs those lines as they came and forwards them to the page unchanged. The page shows a
 * person's text instead: a step's title, a progress detail, a download's description, an error;
 * lines meant only for the shell (diagnostics, error bookkeeping) are left out.
 */

const PROTOCOL_PREFIX = "[TAURI:";

/** Markers whose argument is the text a person reads. */
const SHOWN_AS_TEXT = new Set(["STEP", "PROGRESS", "ERROR"]);

function argumentOf(line: string, end: number): string {
  return line.slice(end + 1).trim();
}

/**
 * The text the set-up output shows for one installer or update line, or null when the line is for
 * the shell alone.
 */
export function setupLineText(line: string): string | null {
  if (!line.startsWith(PROTOCOL_PREFIX)) return line;
  const end = line.indexOf("]");
  if (end < 0) return line;
  const marker = line.slice(PROTOCOL_PREFIX.length, end);
  const argument = argumentOf(line, end);
  if (SHOWN_AS_TEXT.has(marker)) return argument || null;
  if (marker === "NEED_SUDO") return argument ? `System packages needed: ${argument.split(/\s+/).join(", ")}` : null;
  if (marker === "DL") {
    // "<id> <what is being fetched>", in the installer's own words.
    const text = argument.replace(/^\S+\s*/, "");
    return text || null;
  }
  return null;
}

/** A request the backend reports having answered, from its JSON record or its access-log line. */
interface AnsweredRequest {
  method: string;
  path: string;
  status: number | null;
}

function answeredRequest(line: string): AnsweredRequest | null {
  const text = line.trim();
  if (text.startsWith("{")) {
    try {
      const record = JSON.parse(text) as { event?: unknown; method?: unknown; path?: unknown; status_code?: unknown };
      if (record.event !== "request_completed" || typeof record.method !== "string" || typeof record.path !== "string") {
        return null;
      }
      const status = typeof record.status_code === "number" ? record.status_code : null;
      return { method: record.method, path: record.path.split("?")[0], status };
    } catch {
      return null;
    }
  }
  const access = /"([A-Z]+) (\/[^ "?]*)(?:\?[^ "]*)? HTTP\/[\d.]+"\s*(\d{3})?/.exec(text);
  return access ? { method: access[1], path: access[2], status: access[3] ? Number(access[3]) : null } : null;
}

/**
 * Whether a backend output line records one of the shell's own health polls. The shell asks the
 * backend's liveness every few seconds while it watches it; the page never asks it, so every such
 * line is the shell's. The backend reports a request either as a JSON record or as an access-log
 * line.
 */
export function isShellHealthPoll(line: string): boolean {
  const request = answeredRequest(line);
  return request !== null && request.method === "GET" && request.path === "/api/liveness";
}

/**
 * Whether a backend output line records a desktop sign-in the backend refused. The page never
 * calls the desktop sign-in itself: the shell does, and before each sign-in it proves that the
 * backend refuses a wrong secret, which the backend answers with 401. That refusal is the proof
 * working, not an error. A real secret refused shows as the sign-in's own failure on the screen.
 */
export function isShellSignInProof(line: string): boolean {
  const request = answeredRequest(line);
  return request !== null && request.method === "POST" && request.path === "/api/auth/desktop-login" && request.status === 401;
}

/** Backend output lines that record the shell's own requests rather than the backend's work. */
export function isShellOwnRequest(line: string): boolean {
  return isShellHealthPoll(line) || isShellSignInProof(line);
}

const ERROR_WORDS =
  /error|exception|traceback|fatal|critical|fail|errno|denied|refused|cannot|can't|could not|unable to|not found|no such|already in use|killed|panic/i;

/**
 * The newest backend output line that reports a problem, for saying why the backend ended; null
 * when none does. Records of answered requests are no such report, whatever their status.
 */
export function lastErrorLine(lines: readonly string[]): string | null {
  for (let i = lines.length - 1; i >= 0; i--) {
    const text = lines[i].trim();
    if (text && ERROR_WORDS.test(text) && answeredRequest(text) === null) return text;
  }
  return null;
}
