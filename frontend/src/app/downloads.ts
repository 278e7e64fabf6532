import { rejectionText, type DownloadFolderStatus, type Shell } from "../shell/host";
import type { BrowserEvent } from "./browser-events";
import type { NoteAction } from "./notes";

/** Where the front end keeps its list of finished downloads between runs. */
export const DOWNLOADS_KEY = "vozev-browser-downloads";
/** The shell remembers this many downloads; the list here keeps no more. */
export const DOWNLOADS_KEPT = 1000;

/** A download that waits for the user's answer. */
export interface DownloadPrompt {
  id: string;
  tabId: string;
  url: string;
  site: string;
  name: string;
  /** The length the server announced, when it did. */
  size: number | null;
}

/** A finished download the shell recorded under `id`. */
export interface DownloadRecord {
  id: string;
  name: string;
  url: string;
  size: number | null;
  /** Whether the file was marked as coming from the internet; null when that was not tried. */
  marked: boolean | null;
  at: number;
  /** True once the shell found nothing at the file's place any more. */
  missing: boolean;
}

export type DownloadChoice = "save" | "save-as" | "cancel";

/** How the downloads tell the user what happened: a sentence, an error or not, with buttons. */
export type DownloadNote = (text: string, options?: { error?: boolean; actions?: NoteAction[] }) => void;

type DownloadEvent = Extract<BrowserEvent, { kind: "download" | "downloadCancelled" | "downloadPrompt" }>;

const HEX_ID = /^[0-9a-fA-F]{32}$/;

function readList(storage: Storage | null): DownloadRecord[] {
  let raw: string | null = null;
  try {
    raw = storage?.getItem(DOWNLOADS_KEY) ?? null;
  } catch {
    return [];
  }
  if (!raw) return [];
  try {
    const parsed: unknown = JSON.parse(raw);
    if (!Array.isArray(parsed)) return [];
    return parsed
      .filter(
        (r): r is DownloadRecord =>
          !!r && typeof r === "object" && typeof r.id === "string" && HEX_ID.test(r.id) && typeof r.name === "string",
      )
      .map((r) => ({
        id: r.id,
        name: r.name,
        url: typeof r.url === "string" ? r.url : "",
        size: typeof r.size === "number" ? r.size : null,
        marked: typeof r.marked === "boolean" ? r.marked : null,
        at: typeof r.at === "number" ? r.at : 0,
        missing: r.missing === true,
      }));
  } catch {
    return [];
  }
}

/** A file size as people read it. */
export function formatSize(bytes: number | null): string {
  if (bytes === null) return "size unknown";
  if (bytes < 1024) return `${bytes} bytes`;
  const units = ["KB", "MB", "GB", "TB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

/**
 * Download prompts, finished downloads and the download folder. A download waits in the shell
 * until the user answers its prompt; the shell then places it and reports the result, and the
 * list here names each kept file by the id the shell recorded it under.
 */
export class DownloadsState {
  prompts: DownloadPrompt[] = [];
  /** Newest first. */
  list: DownloadRecord[];
  folder: DownloadFolderStatus | null = null;
  /**
   * Prompts answered with a save whose result has not come yet, with the folder the file goes to
   * when that is the download folder (null when the user picks the place).
   */
  private placing = new Map<string, string | null>();
  private activityReported = false;

  constructor(
    private readonly shell: Shell,
    private readonly storage: Storage | null,
    private readonly note: DownloadNote,
    private readonly changed: () => void,
  ) {
    this.list = readList(storage);
  }

  handle(event: DownloadEvent): void {
    switch (event.kind) {
      case "downloadPrompt":
        if (!this.prompts.some((p) => p.id === event.id)) {
          this.prompts = [
            ...this.prompts,
            { id: event.id, tabId: event.tabId, url: event.url, site: event.site, name: event.name, size: event.size ?? null },
          ];
        }
        break;
      case "download": {
        if (!event.done) return;
        const folder = event.promptId === null ? null : (this.placing.get(event.promptId) ?? null);
        this.settle(event.promptId);
        const id = event.downloadId;
        if (event.success && id) {
          this.remember({
            id,
            name: event.name,
            url: event.url,
            size: event.size ?? null,
            marked: event.marked ?? null,
            at: Date.now(),
            missing: false,
          });
          this.note(folder ? `Downloaded ${event.name} to ${folder}.` : `Downloaded ${event.name}.`, {
            actions: [{ label: "Show in folder", run: () => this.reveal(id) }],
          });
        } else {
          this.note(`The download of ${event.name || event.url} failed.`, { error: true });
        }
        break;
      }
      case "downloadCancelled":
        this.settle(event.promptId);
        this.note("The download was cancelled.");
        break;
    }
    this.reportActivity();
    this.changed();
  }

  private settle(promptId: string | null): void {
    if (promptId === null) return;
    this.placing.delete(promptId);
    this.prompts = this.prompts.filter((p) => p.id !== promptId);
  }

  private remember(record: DownloadRecord): void {
    this.list = [record, ...this.list.filter((r) => r.id !== record.id)].slice(0, DOWNLOADS_KEPT);
    this.save();
  }

  private save(): void {
    try {
      this.storage?.setItem(DOWNLOADS_KEY, JSON.stringify(this.list));
    } catch {
      // A full or refused storage only costs the list after a restart; the shell keeps its own.
    }
  }

  /** Save (into the download folder), save as (the user picks the place) or cancel. */
  async decide(id: string, choice: DownloadChoice): Promise<void> {
    const prompt = this.prompts.find((p) => p.id === id);
    if (!prompt) return;
    const allow = choice !== "cancel";
    const ask = choice === "save-as";
    const folder = allow && !ask ? await this.downloadFolder() : null;
    // Known before the call: the file's result can come before the call's answer does.
    if (allow) this.placing.set(id, folder);
    try {
      await this.shell.call("browser_download_decide", { id, allow, ask });
    } catch (e) {
      this.placing.delete(id);
      // An expired or already answered prompt is gone in the shell: it goes here too.
      this.note(rejectionText(e) || "The download could not be answered.", { error: true });
    }
    this.prompts = this.prompts.filter((p) => p.id !== id);
    this.reportActivity();
    this.changed();
  }

  /** The folder a saved download goes to, as the shell says; null when it cannot say. */
  private async downloadFolder(): Promise<string | null> {
    if (!this.folder) {
      const status = await this.shell.call("browser_download_folder").catch(() => null);
      if (status) this.folder = status;
    }
    return this.folder?.path ?? null;
  }

  /** Asks the shell which recorded files are still in their place. */
  async refresh(): Promise<void> {
    if (this.list.length === 0) return;
    const ids = this.list.map((r) => r.id);
    let present: unknown;
    try {
      present = await this.shell.call("browser_download_exists", { ids });
    } catch (e) {
      this.note(rejectionText(e) || "The downloads could not be checked.", { error: true });
      return;
    }
    if (!Array.isArray(present) || present.length !== ids.length) return;
    const byId = new Map(ids.map((id, i) => [id, present[i] === true]));
    this.list = this.list.map((r) => (byId.has(r.id) ? { ...r, missing: !byId.get(r.id) } : r));
    this.save();
    this.changed();
  }

  async open(id: string): Promise<void> {
    await this.fileCommand(id, () => this.shell.call("browser_download_open", { id }));
  }

  async reveal(id: string): Promise<void> {
    await this.fileCommand(id, () => this.shell.call("browser_download_reveal", { id }));
  }

  private async fileCommand(id: string, command: () => Promise<unknown>): Promise<void> {
    try {
      await command();
    } catch (e) {
      const text = rejectionText(e);
      if (/moved or deleted|unknown download/i.test(text)) {
        this.list = this.list.map((r) => (r.id === id ? { ...r, missing: true } : r));
        this.save();
      }
      this.note(text || "That did not work.", { error: true });
    }
  }

  /** Removes entries from the list (here and in the shell); the files stay where they are. */
  async forget(ids: string[]): Promise<void> {
    if (ids.length === 0) return;
    try {
      await this.shell.call("browser_download_forget", { ids });
    } catch (e) {
      this.note(rejectionText(e) || "The downloads could not be removed from the list.", { error: true });
      return;
    }
    const gone = new Set(ids);
    this.list = this.list.filter((r) => !gone.has(r.id));
    this.save();
    this.changed();
  }

  async loadFolder(): Promise<void> {
    await this.folderCommand(() => this.shell.call("browser_download_folder"));
  }

  async pickFolder(): Promise<void> {
    await this.folderCommand(() => this.shell.call("browser_download_folder_pick"));
  }

  async resetFolder(): Promise<void> {
    await this.folderCommand(() => this.shell.call("browser_download_folder_reset"));
  }

  private async folderCommand(command: () => Promise<DownloadFolderStatus | null>): Promise<void> {
    try {
      const status = await command();
      // A cancelled pick answers nothing and changes nothing.
      if (status) this.folder = status;
    } catch (e) {
      this.note(rejectionText(e) || "The download folder could not be changed.", { error: true });
    }
    this.changed();
  }

  /** While a download waits for an answer or its placement, quitting asks first. */
  private reportActivity(): void {
    const active = this.prompts.length > 0 || this.placing.size > 0;
    if (active === this.activityReported) return;
    this.activityReported = active;
    this.shell.call("set_renderer_activity", { kind: "downloads", active }).catch(() => {});
  }
}
