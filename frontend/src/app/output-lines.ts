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

/**
 * Whether a backend output line records one of the shell's own health polls. The shell asks the
 * backend's liveness every few seconds while it watches it; the page never asks it, so every such
 * line is the shell's. The backend reports a request either as a JSON record or as an access-log
 * line.
 */
export function isShellHealthPoll(line: string): boolean {
  const text = line.trim();
  if (text.startsWith("{")) {
    try {
      const record = JSON.parse(text) as { event?: unknown; method?: unknown; path?: unknown };
      return (
        record.event === "request_completed" &&
        record.method === "GET" &&
        typeof record.path === "string" &&
        record.path.split("?")[0] === "/api/liveness"
      );
    } catch {
      return false;
    }
  }
  return /"GET \/api\/liveness(\?[^ "]*)? HTTP\/[\d.]+"/.test(text);
}
