import { rejectionText, type Shell, type ViewBounds } from "../shell/host";
import {
  addressFromInput,
  isOwnAddress,
  localPageOrigin,
  OWN_ADDRESS_MESSAGE,
  refusalSentence,
} from "./browser-addresses";
import { BROWSER_EVENT, type BrowserEvent } from "./browser-events";
import { DownloadsState } from "./downloads";
import { savedOutcome } from "./native-save";
import { Notes, type NoteOutcome } from "./notes";
import { PAGE_AGENT_CODE, readFindCount, type FindCount } from "./page-agent";

/** Drops a call's answer or failure where neither changes what the panel shows. */
const ignore = (): void => {};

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
  /** How many matches the last search has on the page, and which one is selected. */
  counted: FindCount | null;
  /** The question the tab waits on before it may load a page of this computer. */
  question: LocalPageQuestion | null;
  /** Whether a page finished loading in the tab's webview since the tab was last sent an address. */
  paged: boolean;
  /**
   * The tab's load ended without a page (a file to download, an answer with nothing in it) and
   * its webview has none: it shows the blank page it began on, so the panel says so instead.
   */
  pageless: boolean;
  /** The name of the file the tab last offered for download, for the sentence of a pageless tab. */
  offered: string | null;
  /**
   * The address the tab asked for whose site has not answered in `seconds`, as the shell told;
   * the tab still waits. Null once an answer came or the tab stopped waiting.
   */
  unanswered: { url: string; seconds: number } | null;
}

/** Whether the tab shows a page the page tools (reload, zoom, find, print, capture) can work on. */
export function showsPage(tab: BrowserTab | null): boolean {
  return !!tab && tab.hasView && !tab.problem && !tab.pageless;
}

/** The blank page a webview begins on: a tab whose load ends there has no page to show. */
function isBlankPage(address: string): boolean {
  return address.startsWith("about:");
}

/**
 * A page of this computer the user is asked about before the tab may load it: one the user typed,
 * one a page opened in a new tab, or one whose permission went with the browsing data.
 */
export interface LocalPageQuestion {
  tabId: string;
  url: string;
  origin: string;
  reason: "typed" | "opened" | "cleared";
}

/** A region capture under way: a still of the tab, over which the user marks the part to keep. */
export interface RegionCapture {
  tabId: string;
  /** The still's address (an object URL the state revokes when the capture ends). */
  picture: string;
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
  /** The ports of Vozev's own services on this computer (the backend's), which no tab opens. */
  ownPorts?: () => readonly number[];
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
  /**
   * Whether the front end's own menus and dialogs can be drawn over a shown tab. Where they cannot
   * (the shell lays tabs over the page), a tab is moved out of sight while one covers it.
   */
  layered = false;
  /** The rectangle the panel keeps for the shown tab, or null while the panel is hidden. */
  area: ViewBounds | null = null;
  /** The region capture under way, if any. */
  region: RegionCapture | null = null;
  /**
   * Short notes about what pages and the user's actions did (a refused link, a mail address, a
   * download, a failed action), one of each kind: a new one replaces the last of its kind.
   */
  readonly notes: Notes;
  readonly downloads: DownloadsState;
  /** Origins the user allowed, by tab: the shell keeps the grant until the tab leaves it. */
  private granted = new Map<string, string>();
  /** The front end's menus and dialogs over the page area, by name, with where they are. */
  private covers = new Map<string, ViewBounds | null>();
  /** What the shell was last told: the shown tab, where, and whether parked. */
  private shown: { tabId: string | null; bounds: ViewBounds | null; parked: boolean } = {
    tabId: null,
    bounds: null,
    parked: false,
  };
  /**
   * The last call that changes what the shell shows or where the keyboard is. The shell runs such
   * calls side by side as they arrive, so an area sent after another could be placed before it and
   * the older one would stay: each waits for the one before it to be answered.
   */
  private placing: Promise<void> = Promise.resolve();

  constructor(private readonly deps: BrowserDeps) {
    this.notes = new Notes(deps.changed);
    this.downloads = new DownloadsState(
      deps.shell,
      deps.storage,
      (text, options) => this.notes.show("download", text, options),
      deps.changed,
    );
  }

  get active(): BrowserTab | null {
    return this.tabs.find((t) => t.id === this.activeId) ?? null;
  }

  tab(id: string): BrowserTab | null {
    return this.tabs.find((t) => t.id === id) ?? null;
  }

  /** The question the shown tab waits on, if any. */
  get localQuestion(): LocalPageQuestion | null {
    return this.active?.question ?? null;
  }

  /** Whether the shown tab's page is on screen where the panel keeps it. */
  get pageOnScreen(): boolean {
    return this.shown.tabId !== null && this.shown.tabId === this.activeId && !this.shown.parked;
  }

  async checkSupport(): Promise<boolean> {
    const [supported, layered] = await Promise.all([
      this.deps.shell.call("browser_view_supported").then(
        (v) => v === true,
        () => false,
      ),
      this.deps.shell.call("browser_view_layered").then(
        (v) => v === true,
        () => false,
      ),
    ]);
    this.supported = supported;
    this.layered = layered;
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
        tab.unanswered = null;
        if (!event.loading && isBlankPage(event.url)) {
          // The load ended without a page and the tab has none: the address stays the one asked
          // for, and the sentence saying so takes the blank view's place.
          tab.loading = false;
          tab.pageless = true;
          this.deps.changed();
          void this.sync();
          return;
        }
        tab.url = event.url;
        tab.loading = event.loading;
        tab.pageless = false;
        if (event.loading) tab.problem = null;
        else tab.paged = true;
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
        void this.openFromPage(event.url);
        return;
      case "refused":
        // The shell cancelled a navigation of the tab's page or of a frame in it; the engine does
        // not say which. Either way the page the tab had stays where it was and stays usable, so
        // this is a note, not a blocked tab. A tab still without a page of its own had its first
        // page sent elsewhere: nothing more will load in it.
        if (tab && !tab.paged) {
          tab.loading = false;
          tab.unanswered = null;
        }
        this.note(
          "refused",
          `The page tried to open ${event.url}, which is not its own address. A tab allowed to show a page of this computer opens only that page's addresses, so it was not opened.`,
        );
        return;
      case "external":
        this.note("external", `A page asked to open ${event.url} in another application; it was not opened.`);
        return;
      case "unanswered":
        // The tab still waits: for its first page, or for a page it was sent to from the one it
        // shows, which stays on screen meanwhile.
        if (!tab || tab.problem || tab.pageless) return;
        tab.unanswered = { url: event.url, seconds: event.seconds };
        tab.loading = true;
        break;
      case "newTabsRefused": {
        const more = event.count === 1 ? "another tab" : `${event.count} more tabs`;
        this.note(
          "newTabsRefused",
          `A page tried to open ${more} that you did not ask for; ${event.count === 1 ? "it was" : "they were"} not opened. A page opens one tab for each click or key press of yours.`,
        );
        return;
      }
      case "downloadPrompt":
      case "download":
        if (tab) tab.offered = event.name;
        this.downloads.handle(event);
        this.deps.changed();
        return;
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
   * A page's new window. A public page opens in a tab beside the shown one, loading out of sight
   * until the user switches to it. A page of this computer needs the user's permission as a typed
   * one does: its tab is shown with the question. Vozev's own services are refused at once.
   */
  async openFromPage(address: string): Promise<BrowserTab | null> {
    const origin = localPageOrigin(address);
    if (!origin) return this.openInBackground(address);
    if (isOwnAddress(address, this.ownPorts())) {
      this.note("refused", `A page asked to open ${address}, which belongs to Vozev's own services; it was not opened.`);
      return null;
    }
    const tab = this.addTab();
    tab.url = address;
    tab.question = { tabId: tab.id, url: address, origin, reason: "opened" };
    this.activeId = tab.id;
    this.deps.changed();
    await this.sync();
    return tab;
  }

  /**
   * A tab beside the shown one, its page loading out of sight until the user switches to it.
   * Without an area yet, the tab gets its webview when it is first shown.
   */
  async openInBackground(address: string): Promise<BrowserTab> {
    const tab = this.addTab();
    tab.url = address;
    this.deps.changed();
    const bounds = this.area ?? this.shown.bounds;
    if (!bounds) return tab;
    // Loading from the call on: the tab's first events may come before its answer.
    tab.loading = true;
    try {
      await this.deps.shell.call("browser_view_open_background", { tabId: tab.id, url: address, bounds });
      if (await this.closedWhileMade(tab)) return tab;
      tab.hasView = true;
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
      counted: null,
      question: null,
      paged: false,
      pageless: false,
      offered: null,
      unanswered: null,
    };
    this.tabs = [...this.tabs, tab];
    return tab;
  }

  private ownPorts(): readonly number[] {
    return this.deps.ownPorts?.() ?? [];
  }

  async switchTo(id: string): Promise<void> {
    if (!this.tab(id)) return;
    this.activeId = id;
    this.deps.changed();
    await this.sync();
  }

  async closeTab(id: string): Promise<void> {
    const index = this.tabs.findIndex((t) => t.id === id);
    if (index === -1) return;
    const [tab] = this.tabs.splice(index, 1);
    this.tabs = [...this.tabs];
    this.granted.delete(id);
    if (this.region?.tabId === id) await this.endRegionCapture();
    if (this.activeId === id) this.activeId = (this.tabs[index] ?? this.tabs[index - 1])?.id ?? null;
    this.deps.changed();
    // A tab whose first view is still being made has none to close yet: the call making it closes
    // it once it is there (see closedWhileMade).
    if (tab.hasView) {
      await this.run(() => this.deps.shell.call("browser_view_close", { tabId: id, forgetLocal: true }));
    }
    await this.sync();
  }

  /**
   * Loads what the user typed in a tab. A page on this computer is first put to the user (see
   * `answerLocalPage`), unless it is one of Vozev's own services, which is refused at once; every
   * other address goes to the shell, which refuses what it must.
   */
  async go(tabId: string, input: string): Promise<void> {
    const tab = this.tab(tabId);
    if (!tab) return;
    const address = addressFromInput(input);
    if (!address) {
      tab.problem = `"${input.trim()}" is not a web address.`;
      this.deps.changed();
      await this.sync();
      return;
    }
    tab.question = null;
    const origin = localPageOrigin(address);
    if (origin && isOwnAddress(address, this.ownPorts())) {
      tab.url = address;
      tab.problem = OWN_ADDRESS_MESSAGE;
      tab.loading = false;
      this.deps.changed();
      await this.sync();
      return;
    }
    if (origin && this.granted.get(tabId) !== origin) {
      tab.question = { tabId, url: address, origin, reason: "typed" };
      this.deps.changed();
      await this.sync();
      return;
    }
    if (!origin) this.granted.delete(tabId);
    await this.load(tab, address);
  }

  /**
   * The user's answer to the shown tab's question about a page of this computer: allowed, the tab
   * is granted its origin and loads it; refused, a tab that shows a page keeps it, and one that
   * has none says that the page was not opened.
   */
  async answerLocalPage(allow: boolean): Promise<void> {
    const tab = this.active;
    const question = tab?.question;
    if (!tab || !question) return;
    tab.question = null;
    if (!allow) {
      if (!tab.hasView) tab.problem = "The local page was not opened.";
      this.deps.changed();
      return this.sync();
    }
    try {
      await this.deps.shell.call("browser_view_grant", { tabId: tab.id, url: question.url });
      this.granted.set(tab.id, question.origin);
    } catch (e) {
      this.fail(tab, e);
      return;
    }
    await this.load(tab, question.url);
    await this.focusPage();
  }

  private async load(tab: BrowserTab, address: string): Promise<void> {
    tab.unanswered = null;
    tab.url = address;
    tab.problem = null;
    tab.found = null;
    tab.counted = null;
    tab.paged = false;
    tab.pageless = false;
    tab.offered = null;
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

  /**
   * Shows the shell's refusal of the tab's own address in place of its page, in the sentence that
   * says why: the address is of the local network, not a web address, or Vozev's own.
   */
  private fail(tab: BrowserTab, e: unknown): void {
    tab.unanswered = null;
    const text = rejectionText(e);
    tab.problem = refusalSentence(tab.url, text) ?? (text || "The page could not be opened.");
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
   * A menu or dialog of the front end opens over the page area (`rect`, where known). Where the
   * front end cannot draw over a tab, the shown tab goes out of sight until nothing covers it;
   * where it can, input to the tabs is blocked outside what covers them. The keyboard comes to the
   * front end either way.
   */
  async cover(name: string, rect: ViewBounds | null = null): Promise<void> {
    const first = this.covers.size === 0;
    this.covers.set(name, rect);
    if (first) await this.focusPanel();
    await this.applyCovers();
  }

  async uncover(name: string): Promise<void> {
    if (!this.covers.delete(name)) return;
    await this.applyCovers();
  }

  get covered(): boolean {
    return this.covers.size > 0;
  }

  private async applyCovers(): Promise<void> {
    if (!this.layered) return this.sync();
    const exclude = [...this.covers.values()].filter((r): r is ViewBounds => r !== null);
    const blocked = this.covered;
    await this.tellInOrder(() => this.deps.shell.call("browser_view_input", { blocked, exclude }));
  }

  /**
   * Brings the shell in step with the shown tab and the area: shows the active tab there (making
   * its webview from its address when it has none), parks it while the panel is hidden or a menu
   * covers it, or hides every tab when there is nothing to show.
   */
  sync(force = false): Promise<void> {
    return this.inOrder(() => this.syncNow(force));
  }

  /** Runs `step` once every earlier call that places or focuses a tab has been answered. */
  private inOrder(step: () => Promise<void>): Promise<void> {
    const run = this.placing.then(step);
    this.placing = run.catch(ignore);
    return run;
  }

  /** Sends a call in that order whose answer or failure changes nothing the panel shows. */
  private tellInOrder(call: () => Promise<unknown>): Promise<void> {
    return this.inOrder(() => call().then(ignore, ignore));
  }

  /** Sends what the shown tab and the area are now, unless the shell was told so already. */
  private async syncNow(force: boolean): Promise<void> {
    const tab = this.active;
    const area = this.area;
    const showable =
      !!tab && (tab.hasView || !!tab.url) && !tab.problem && !tab.pageless && !(tab.question && !tab.hasView);
    const hiddenByCover = this.covered && !this.layered;
    const keepAt = area ?? this.shown.bounds;
    let want: { tabId: string | null; bounds: ViewBounds | null; parked: boolean };
    if (showable && area && !hiddenByCover) {
      want = { tabId: tab!.id, bounds: area, parked: false };
    } else if (showable && tab!.hasView && keepAt) {
      // Out of sight but alive, at its last size: the panel is hidden or something covers it.
      want = { tabId: tab!.id, bounds: keepAt, parked: true };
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
        const making = !tab!.hasView;
        // Loading from the call on: the new view's first events may come before its answer.
        if (making) {
          tab!.loading = true;
          this.deps.changed();
        }
        await this.deps.shell.call("browser_view_show", { tabId: want.tabId, url: tab!.url, bounds: want.bounds! });
        if (making && !(await this.closedWhileMade(tab!))) {
          tab!.hasView = true;
          this.deps.changed();
        }
      }
    } catch (e) {
      this.shown = previous;
      if (tab && want.tabId === tab.id) this.fail(tab, e);
      else this.notes.fail("browser", rejectionText(e) || "The browser could not be updated.");
    }
  }

  /**
   * After the call that made a tab's webview: a tab closed while it was made had no view to close
   * then, so its view is closed now instead of running on out of sight. Answers whether it was.
   */
  private async closedWhileMade(tab: BrowserTab): Promise<boolean> {
    if (this.tabs.includes(tab)) return false;
    await this.run(() => this.deps.shell.call("browser_view_close", { tabId: tab.id, forgetLocal: true }));
    return true;
  }

  /** Gives the keyboard to the shown tab's page, as a browser does once an address is opened. */
  async focusPage(): Promise<void> {
    const tab = this.active;
    if (!tab?.hasView || !this.pageOnScreen) return;
    await this.tellInOrder(() => this.deps.shell.call("browser_view_action", { tabId: tab.id, action: "focus" }));
  }

  /** Takes the keyboard back from the tab's page to the front end. */
  async focusPanel(): Promise<void> {
    const tab = this.active;
    if (!tab?.hasView) return;
    await this.tellInOrder(() => this.deps.shell.call("browser_view_action", { tabId: tab.id, action: "blur" }));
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

  /**
   * One find step in the shown tab, then the page agent's count of the matches and of the one
   * selected. The count is extra: when the agent cannot answer, the step's outcome stands alone.
   */
  async find(query: string, backwards = false): Promise<void> {
    const tab = this.active;
    if (!tab?.hasView || !query) return;
    try {
      tab.found = (await this.deps.shell.call("browser_view_find", { tabId: tab.id, query, backwards })) === true;
    } catch (e) {
      this.notes.fail("find", rejectionText(e) || "Find did not work.");
      return;
    }
    tab.counted = null;
    if (tab.found) {
      const answer = await this.deps.shell
        .call("browser_view_agent", { tabId: tab.id, command: { op: { kind: "findCount", query }, code: PAGE_AGENT_CODE } })
        .catch(() => null);
      tab.counted = readFindCount(answer);
    }
    this.deps.changed();
  }

  /** Forgets the last search's outcome, as when the find bar closes. */
  clearFind(): void {
    const tab = this.active;
    if (!tab || (tab.found === null && tab.counted === null)) return;
    tab.found = null;
    tab.counted = null;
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
      async () => this.savePicture(await this.deps.shell.call("browser_capture", { tabId: tab.id })),
      "The page could not be captured.",
    );
  }

  /**
   * Starts a region capture of the shown tab: a still of its page takes the tab's place, and the
   * user marks the part to keep on it (see `captureRegion`).
   */
  async startRegionCapture(): Promise<void> {
    const tab = this.active;
    if (!tab?.hasView || this.region) return;
    let picture: string;
    try {
      const answer = await this.deps.shell.call("browser_capture", { tabId: tab.id });
      picture = URL.createObjectURL(new Blob([pngBytes(answer)], { type: "image/png" }));
    } catch (e) {
      this.notes.fail("capture", rejectionText(e) || "The page could not be captured.");
      return;
    }
    this.region = { tabId: tab.id, picture };
    this.deps.changed();
    await this.cover("region");
  }

  /**
   * Captures `rect` of the window's page, where the still of the tab lies, and offers to save it.
   * The still and the marking go away once the picture is taken.
   */
  async captureRegion(rect: ViewBounds): Promise<void> {
    if (!this.region) return;
    await this.notes.run(
      "capture",
      async () => {
        let answer: ArrayBuffer | Uint8Array;
        try {
          answer = await this.deps.shell.call("browser_capture", { bounds: rect });
        } finally {
          await this.endRegionCapture();
        }
        return this.savePicture(answer);
      },
      "The region could not be captured.",
    );
  }

  async endRegionCapture(): Promise<void> {
    const region = this.region;
    if (!region) return;
    this.region = null;
    URL.revokeObjectURL(region.picture);
    this.deps.changed();
    await this.uncover("region");
  }

  private async savePicture(answer: ArrayBuffer | Uint8Array): Promise<NoteOutcome> {
    const name = `vozev-capture-${new Date().toISOString().replace(/[:.]/g, "-")}.png`;
    const saved = await this.deps.shell.callRaw("save_native_file", pngBytes(answer), {
      "x-vozev-default-name": base64Utf8(name),
    });
    if (saved === null) return null;
    return savedOutcome(this.deps.shell, saved, (text) => this.notes.fail("capture", text));
  }

  /**
   * Clears cookies, caches and storage of every page; the tabs' webviews are made again. Pages of
   * this computer lose their permission with the data: their tabs ask for it again.
   */
  async clearData(): Promise<string> {
    try {
      await this.deps.shell.call("browser_view_clear_data", { closeViews: true });
    } catch (e) {
      return rejectionText(e) || "Browsing data could not be cleared.";
    } finally {
      // Whatever the outcome, the shell closed the views and forgot the grants and the shown tab.
      for (const tab of this.tabs) {
        tab.hasView = false;
        tab.paged = false;
        tab.pageless = false;
        const origin = tab.problem ? null : localPageOrigin(tab.url);
        if (origin && !tab.question) tab.question = { tabId: tab.id, url: tab.url, origin, reason: "cleared" };
      }
      this.granted.clear();
      this.shown = { tabId: null, bounds: null, parked: false };
    }
    await this.sync();
    return this.tabs.some((t) => t.question?.reason === "cleared")
      ? "Browsing data cleared. Pages of this computer need your permission again."
      : "Browsing data cleared.";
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

/** The PNG bytes of a capture, whichever form the shell's answer took. */
function pngBytes(answer: ArrayBuffer | Uint8Array): Uint8Array<ArrayBuffer> {
  return answer instanceof Uint8Array ? new Uint8Array(answer) : new Uint8Array(answer);
}

/** Standard Base64 of a text's UTF-8 bytes, as the shell's name headers take it. */
export function base64Utf8(text: string): string {
  let binary = "";
  for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
  return btoa(binary);
}
