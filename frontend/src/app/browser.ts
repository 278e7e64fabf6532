import { rejectionText, type Shell, type ViewBounds } from "../shell/host";
import { DownloadsState } from "./downloads";
import { savedOutcome } from "./native-save";
import { Notes } from "./notes";

/** The shell's event for everything that happens in a browser tab. */
export const BROWSER_EVENT = "vozev-browser";

/** One "vozev-browser" event: tagged by `kind`, always naming the tab. */
export type BrowserEvent =
  | { kind: "load"; tabId: string; url: string; loading: boolean }
  | { kind: "title"; tabId: string; title: string }
  | { kind: "url"; tabId: string; url: string }
  | { kind: "history"; tabId: string; canGoBack: boolean; canGoForward: boolean; icon: string | null }
  | { kind: "newTab"; tabId: string; url: string }
  | { kind: "refused"; tabId: string; url: string }
  | { kind: "external"; tabId: string; url: string }
  | {
      kind: "download";
      tabId: string;
      url: string;
      name: string;
      path: string | null;
      size: number | null;
      done: boolean;
      success: boolean;
      downloadId: string | null;
      marked: boolean | null;
      promptId: string | null;
    }
  | { kind: "downloadCancelled"; tabId: string; url: string; promptId: string }
  | { kind: "downloadPrompt"; tabId: string; url: string; site: string; name: string; id: string; saveAs: boolean };

export const BLOCKED_ADDRESS_MESSAGE =
  "This address is blocked here. The browser opens public web pages; a page on this computer opens only after you type its address in the address bar and allow it.";

/** The shell refuses private, local and ungranted addresses with texts that say so. */
export function isBlockedAddressError(text: string): boolean {
  const t = text.toLowerCase();
  return t.includes("public web") || t.includes("local addresses");
}

/** The zoom factors the shell accepts. */
export const ZOOM_MIN = 0.25;
export const ZOOM_MAX = 5;
export const ZOOM_STEPS = [0.25, 0.33, 0.5, 0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3, 4, 5];

export interface BrowserTab {
  id: string;
  /** The address the tab shows, or was last asked to show. */
  url: string;
  title: string;
  loading: boolean;
  canGoBack: boolean;
  canGoForward: boolean;
  icon: string | null;
  zoom: number;
  muted: boolean;
  /** Whether the shell holds a webview for this tab. */
  hasView: boolean;
  /** Shown in place of the page when the shell refused an address, or another failure. */
  problem: string | null;
  /** The last find step's outcome: null before any search. */
  found: boolean | null;
}

/** A local page (this computer, with a port) the user is asked about before the tab may load it. */
export interface LocalPageQuestion {
  tabId: string;
  url: string;
  origin: string;
}

/**
 * What the user typed, as an address: a bare host or "host:port" gets a scheme (http for this
 * computer, https otherwise); text that is no address at all is returned as null.
 */
export function addressFromInput(input: string): string | null {
  const text = input.trim();
  if (!text) return null;
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(text) || /^(about|data|mailto):/i.test(text)) {
    try {
      return new URL(text).href;
    } catch {
      return null;
    }
  }
  if (/\s/.test(text)) return null;
  const local = /^(localhost|127(?:\.\d{1,3}){3}|\[::1\])(?::\d+)?(?:[/?#]|$)/i.test(text);
  try {
    return new URL((local ? "http://" : "https://") + text).href;
  } catch {
    return null;
  }
}

/** The origin of a loopback http(s) address that names its port, else null. */
export function localPageOrigin(address: string): string | null {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  const host = url.hostname;
  const loopback = host === "localhost" || /^127(?:\.\d{1,3}){3}$/.test(host) || host === "[::1]";
  if (!loopback || url.port === "") return null;
  return url.origin;
}

let tabCounter = 0;
/** Tab ids the shell accepts: 1 to 64 letters, digits, "-" and "_". */
export function newTabId(): string {
  tabCounter += 1;
  return `tab-${Date.now().toString(36)}-${tabCounter}`;
}

function sameBounds(a: ViewBounds | null, b: ViewBounds | null): boolean {
  if (a === null || b === null) return a === b;
  return (
    a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height && a.viewportWidth === b.viewportWidth
  );
}

export interface BrowserDeps {
  shell: Shell;
  storage: Storage | null;
  changed: () => void;
}

/**
 * The browser panel's state: its tabs, which one is shown and where, and what the shell reported
 * about each. The shell owns the webviews; this keeps the front end's picture of them and sends
 * every change of tab, place and address to the shell.
 */
export class BrowserState {
  tabs: BrowserTab[] = [];
  activeId: string | null = null;
  /** Whether the shell can show browser tabs at all; null until asked. */
  supported: boolean | null = null;
  /** The rectangle the panel keeps for the shown tab, or null while the panel is hidden. */
  area: ViewBounds | null = null;
  localQuestion: LocalPageQuestion | null = null;
  /**
   * Short notes about what pages and the user's actions did (a refused link, a mail address, a
   * download, a failed action), one of each kind: a new one replaces the last of its kind.
   */
  readonly notes: Notes;
  readonly downloads: DownloadsState;
  /** Origins the user allowed, by tab: the shell keeps the grant until the tab leaves it. */
  private granted = new Map<string, string>();
  /** What the shell was last told: the shown tab, where, and whether parked. */
  private shown: { tabId: string | null; bounds: ViewBounds | null; parked: boolean } = {
    tabId: null,
    bounds: null,
    parked: false,
  };

  constructor(private readonly deps: BrowserDeps) {
    this.notes = new Notes(deps.changed);
    this.downloads = new DownloadsState(deps.shell, deps.storage, (note) => this.note("download", note), deps.changed);
  }

  get active(): BrowserTab | null {
    return this.tabs.find((t) => t.id === this.activeId) ?? null;
  }

  tab(id: string): BrowserTab | null {
    return this.tabs.find((t) => t.id === id) ?? null;
  }

  async checkSupport(): Promise<boolean> {
    this.supported = await this.deps.shell.call("browser_view_supported").then(
      (v) => v === true,
      () => false,
    );
    this.deps.changed();
    return this.supported;
  }

  /** Subscribes to the shell's browser events; resolves to the unlisten function. */
  listen(): Promise<() => void> {
    return this.deps.shell.listen<BrowserEvent>(BROWSER_EVENT, (e) => this.handle(e));
  }

  note(kind: string, text: string): void {
    this.notes.show(kind, text);
  }

  /** Applies one event from the shell. Events of tabs the panel no longer has change no tab. */
  handle(event: BrowserEvent): void {
    if (!event || typeof event !== "object" || typeof event.kind !== "string") return;
    const tab = this.tab(event.tabId);
    switch (event.kind) {
      case "load":
        if (!tab) return;
        tab.url = event.url;
        tab.loading = event.loading;
        if (event.loading) tab.problem = null;
        break;
      case "title":
        if (!tab) return;
        tab.title = event.title;
        break;
      case "url":
        if (!tab) return;
        tab.url = event.url;
        break;
      case "history":
        if (!tab) return;
        tab.canGoBack = event.canGoBack === true;
        tab.canGoForward = event.canGoForward === true;
        tab.icon = event.icon ?? null;
        break;
      case "newTab":
        void this.openInBackground(event.url);
        return;
      case "refused":
        if (tab) tab.problem = `${BLOCKED_ADDRESS_MESSAGE} (${event.url})`;
        this.note("refused", `A page tried to leave for ${event.url}, which is blocked here.`);
        return;
      case "external":
        this.note("external", `A page asked to open ${event.url} in another application; it was not opened.`);
        return;
      case "downloadPrompt":
      case "download":
      case "downloadCancelled":
        this.downloads.handle(event);
        return;
      default:
        return;
    }
    this.deps.changed();
  }

  /** Opens a new tab and shows it; with no address the tab waits for one. */
  async openTab(address?: string): Promise<BrowserTab> {
    const tab = this.addTab();
    this.activeId = tab.id;
    this.deps.changed();
    if (address) await this.go(tab.id, address);
    else await this.sync();
    return tab;
  }

  /**
   * A page's new window: a tab beside the shown one, its page loading out of sight until the
   * user switches to it. Without an area yet, the tab gets its webview when it is first shown.
   */
  async openInBackground(address: string): Promise<BrowserTab> {
    const tab = this.addTab();
    tab.url = address;
    this.deps.changed();
    const bounds = this.area ?? this.shown.bounds;
    if (!bounds) return tab;
    try {
      await this.deps.shell.call("browser_view_open_background", { tabId: tab.id, url: address, bounds });
      tab.hasView = true;
      tab.loading = true;
      this.deps.changed();
    } catch (e) {
      this.fail(tab, e);
    }
    return tab;
  }

  private addTab(): BrowserTab {
    const tab: BrowserTab = {
      id: newTabId(),
      url: "",
      title: "",
      loading: false,
      canGoBack: false,
      canGoForward: false,
      icon: null,
      zoom: 1,
      muted: false,
      hasView: false,
      problem: null,
      found: null,
    };
    this.tabs = [...this.tabs, tab];
    return tab;
  }

  async switchTo(id: string): Promise<void> {
    if (!this.tab(id)) return;
    this.activeId = id;
    this.localQuestion = null;
    this.deps.changed();
    await this.sync();
  }

  async closeTab(id: string): Promise<void> {
    const index = this.tabs.findIndex((t) => t.id === id);
    if (index === -1) return;
    const [tab] = this.tabs.splice(index, 1);
    this.tabs = [...this.tabs];
    this.granted.delete(id);
    if (this.localQuestion?.tabId === id) this.localQuestion = null;
    if (this.activeId === id) this.activeId = (this.tabs[index] ?? this.tabs[index - 1])?.id ?? null;
    this.deps.changed();
    if (tab.hasView) {
      await this.run(() => this.deps.shell.call("browser_view_close", { tabId: id, forgetLocal: true }));
    }
    await this.sync();
  }

  /**
   * Loads what the user typed in a tab. A page on this computer is first put to the user (see
   * `allowLocalPage`); every other address goes to the shell, which refuses what it must.
   */
  async go(tabId: string, input: string): Promise<void> {
    const tab = this.tab(tabId);
    if (!tab) return;
    const address = addressFromInput(input);
    if (!address) {
      tab.problem = `"${input.trim()}" is not a web address.`;
      this.deps.changed();
      return;
    }
    const origin = localPageOrigin(address);
    if (origin && this.granted.get(tabId) !== origin) {
      this.localQuestion = { tabId, url: address, origin };
      this.deps.changed();
      return;
    }
    if (!origin) this.granted.delete(tabId);
    await this.load(tab, address);
  }

  /** The user's answer about a local page: allowed, the tab is granted its origin and loads it. */
  async answerLocalPage(allow: boolean): Promise<void> {
    const question = this.localQuestion;
    if (!question) return;
    this.localQuestion = null;
    const tab = this.tab(question.tabId);
    if (!tab) return this.deps.changed();
    if (!allow) {
      tab.problem = "The local page was not opened.";
      return this.deps.changed();
    }
    try {
      await this.deps.shell.call("browser_view_grant", { tabId: tab.id, url: question.url });
      this.granted.set(tab.id, question.origin);
    } catch (e) {
      this.fail(tab, e);
      return;
    }
    await this.load(tab, question.url);
  }

  private async load(tab: BrowserTab, address: string): Promise<void> {
    tab.url = address;
    tab.problem = null;
    tab.found = null;
    this.deps.changed();
    if (!tab.hasView) {
      // The tab's webview is made by showing it with an address.
      if (tab.id === this.activeId) await this.sync(true);
      return;
    }
    try {
      await this.deps.shell.call("browser_view_navigate", { tabId: tab.id, url: address });
      // A tab that showed a problem in place of its page shows its page again.
      await this.sync();
    } catch (e) {
      const text = rejectionText(e);
      if (/no such tab/i.test(text)) {
        // A failed replacement leaves the tab without its webview: showing it again makes one.
        tab.hasView = false;
        if (tab.id === this.activeId) await this.sync(true);
        return;
      }
      this.fail(tab, e);
    }
  }

  /** Shows a rejection in the tab: the blocked-address sentence for refused addresses. */
  private fail(tab: BrowserTab, e: unknown): void {
    const text = rejectionText(e);
    tab.problem = isBlockedAddressError(text) ? BLOCKED_ADDRESS_MESSAGE : text || "The page could not be opened.";
    tab.loading = false;
    this.deps.changed();
    // The sentence takes the page's place: the tab's webview is hidden while it is shown.
    void this.sync();
  }

  /** Sets the panel's area (null: the panel is hidden) and tells the shell when it changed. */
  async setArea(area: ViewBounds | null): Promise<void> {
    if (sameBounds(area, this.area)) return;
    this.area = area;
    await this.sync();
  }

  /**
   * Brings the shell in step with the shown tab and the area: shows the active tab there (making
   * its webview from its address when it has none), parks it while the panel is hidden, or hides
   * every tab when there is nothing to show.
   */
  async sync(force = false): Promise<void> {
    const tab = this.active;
    const area = this.area;
    let want: { tabId: string | null; bounds: ViewBounds | null; parked: boolean };
    if (tab && area && (tab.hasView || tab.url) && !tab.problem) {
      want = { tabId: tab.id, bounds: area, parked: false };
    } else if (tab && tab.hasView && !area && this.shown.bounds) {
      // A hidden panel keeps its tab alive off screen, at its last size.
      want = { tabId: tab.id, bounds: this.shown.bounds, parked: true };
    } else {
      want = { tabId: null, bounds: null, parked: false };
    }
    const same =
      want.tabId === this.shown.tabId && want.parked === this.shown.parked && sameBounds(want.bounds, this.shown.bounds);
    if (same && !force) return;
    const previous = this.shown;
    this.shown = want;
    try {
      if (want.tabId === null) {
        await this.deps.shell.call("browser_view_show", { tabId: null });
      } else if (want.parked) {
        await this.deps.shell.call("browser_view_show", { tabId: want.tabId, bounds: want.bounds!, parked: true });
      } else {
        await this.deps.shell.call("browser_view_show", { tabId: want.tabId, url: tab!.url, bounds: want.bounds! });
        if (!tab!.hasView) {
          tab!.hasView = true;
          tab!.loading = true;
          this.deps.changed();
        }
      }
    } catch (e) {
      this.shown = previous;
      if (tab && want.tabId === tab.id) this.fail(tab, e);
      else this.notes.fail("browser", rejectionText(e) || "The browser could not be updated.");
    }
  }

  /** Back, forward or reload in the shown tab. */
  async action(action: "back" | "forward" | "reload"): Promise<void> {
    const tab = this.active;
    if (!tab?.hasView) return;
    await this.run(() => this.deps.shell.call("browser_view_action", { tabId: tab.id, action }));
  }

  async setZoom(zoom: number): Promise<void> {
    const tab = this.active;
    if (!tab?.hasView) return;
    const value = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, zoom));
    if (await this.run(() => this.deps.shell.call("browser_view_zoom", { tabId: tab.id, zoom: value }))) {
      tab.zoom = value;
      this.deps.changed();
    }
  }

  /** The next zoom step up (+1) or down (-1) from the tab's zoom. */
  async stepZoom(direction: 1 | -1): Promise<void> {
    const current = this.active?.zoom ?? 1;
    const next =
      direction > 0 ? ZOOM_STEPS.find((z) => z > current + 1e-9) : [...ZOOM_STEPS].reverse().find((z) => z < current - 1e-9);
    if (next !== undefined) await this.setZoom(next);
  }

  async find(query: string, backwards = false): Promise<void> {
    const tab = this.active;
    if (!tab?.hasView || !query) return;
    try {
      tab.found = (await this.deps.shell.call("browser_view_find", { tabId: tab.id, query, backwards })) === true;
    } catch (e) {
      this.notes.fail("find", rejectionText(e) || "Find did not work.");
      return;
    }
    this.deps.changed();
  }

  async toggleMute(): Promise<void> {
    const tab = this.active;
    if (!tab) return;
    const muted = !tab.muted;
    // The shell remembers the choice by tab id, so a tab without a webview yet starts muted.
    if (await this.run(() => this.deps.shell.call("browser_view_mute", { tabId: tab.id, muted }))) {
      tab.muted = muted;
      this.deps.changed();
    }
  }

  async print(): Promise<void> {
    const tab = this.active;
    if (!tab?.hasView) return;
    await this.run(() => this.deps.shell.call("browser_view_print", { tabId: tab.id }));
  }

  /**
   * Captures the shown tab as a PNG and offers to save it; the note of the capture says where it
   * went, with a way to show it there.
   */
  async capture(): Promise<void> {
    const tab = this.active;
    if (!tab?.hasView) return;
    await this.notes.run(
      "capture",
      async () => {
        const answer = await this.deps.shell.call("browser_capture", { tabId: tab.id });
        const bytes = answer instanceof Uint8Array ? answer : new Uint8Array(answer as ArrayBuffer);
        const name = `vozev-capture-${new Date().toISOString().replace(/[:.]/g, "-")}.png`;
        const saved = await this.deps.shell.callRaw("save_native_file", bytes, {
          "x-vozev-default-name": base64Utf8(name),
        });
        if (saved === null) return null;
        return savedOutcome(this.deps.shell, saved, (text) => this.notes.fail("capture", text));
      },
      "The page could not be captured.",
    );
  }

  /** Clears cookies, caches and storage of every page; the tabs' webviews are made again. */
  async clearData(): Promise<string> {
    try {
      await this.deps.shell.call("browser_view_clear_data", { closeViews: true });
    } catch (e) {
      return rejectionText(e) || "Browsing data could not be cleared.";
    } finally {
      // Whatever the outcome, the shell closed the views and forgot the grants and the shown tab.
      for (const tab of this.tabs) tab.hasView = false;
      this.granted.clear();
      this.shown = { tabId: null, bounds: null, parked: false };
    }
    await this.sync();
    return "Browsing data cleared.";
  }

  /** Runs a command for the shown tab; a failure becomes a note. Resolves to whether it worked. */
  private async run(command: () => Promise<unknown>): Promise<boolean> {
    try {
      await command();
      return true;
    } catch (e) {
      this.notes.fail("action", rejectionText(e) || "That did not work.");
      return false;
    }
  }
}

/** Standard Base64 of a text's UTF-8 bytes, as the shell's name headers take it. */
export function base64Utf8(text: string): string {
  let binary = "";
  for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
  return btoa(binary);
}
