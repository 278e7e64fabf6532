import { portOf } from "../app/backend-address";
import { BrowserState, showsPage, type BrowserTab, type LocalPageQuestion } from "../app/browser";
import { formatSize, type DownloadRecord } from "../app/downloads";
import { findStatusText } from "../app/page-agent";
import type { ViewBounds } from "../shell/host";
import type { ScreenContext } from "./context";
import { deferWhilePressed, h, keepingFocus } from "./dom";
import { noteViews } from "./notes-view";
import { RegionPicker } from "./region-picker";

function tabLabel(tab: BrowserTab): string {
  if (tab.title) return tab.title;
  if (!tab.url) return "New tab";
  try {
    return new URL(tab.url).host || tab.url;
  } catch {
    return tab.url;
  }
}

function siteOf(address: string): string {
  try {
    return new URL(address).host || address;
  } catch {
    return address;
  }
}

/** What a tab whose site has not answered yet says in place of "Loading…". */
function unansweredText(waiting: { url: string; seconds: number }): string {
  const time = waiting.seconds === 1 ? "1 second" : `${waiting.seconds} seconds`;
  return `${siteOf(waiting.url)} has not answered in ${time}. The site may be down or too busy. The tab keeps waiting; close it to stop.`;
}

/** A rectangle of the page as the shell takes it, from where an element lies. */
export function boundsOf(element: Element): ViewBounds {
  const r = element.getBoundingClientRect();
  return {
    x: Math.round(r.left),
    y: Math.round(r.top),
    width: Math.round(r.width),
    height: Math.round(r.height),
    viewportWidth: document.documentElement.clientWidth,
  };
}

/** A speaker with a stroke through it: drawn before the title, which an ellipsis may cut. */
function mutedIcon(): SVGSVGElement {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 16 16");
  svg.setAttribute("class", "muted-icon");
  svg.setAttribute("role", "img");
  svg.setAttribute("aria-label", "Muted");
  const speaker = document.createElementNS(ns, "path");
  speaker.setAttribute("d", "M2 6h3l4-3v10l-4-3H2z");
  speaker.setAttribute("fill", "currentColor");
  const cross = document.createElementNS(ns, "path");
  cross.setAttribute("d", "M11 6l4 4M15 6l-4 4");
  cross.setAttribute("stroke", "currentColor");
  cross.setAttribute("stroke-width", "1.5");
  svg.append(speaker, cross);
  return svg;
}

/** What a tab whose load ended without a page shows in its place. */
function pagelessText(tab: BrowserTab): string {
  if (tab.offered) return `${tab.url} is a file to download (${tab.offered}), not a page: see Downloads.`;
  return `${tab.url} sent no page to show. Type another address above.`;
}

function questionText(q: LocalPageQuestion): string {
  const trust = "It is a page served by a program on this computer; allow it only if you trust that program.";
  switch (q.reason) {
    case "opened":
      return `A page wants to open ${q.origin} in a new tab. ${trust}`;
    case "cleared":
      return `Clearing the browsing data also took back the permission to open ${q.origin} in this tab. Open it again? ${trust}`;
    default:
      return `Open ${q.origin}? ${trust}`;
  }
}

/**
 * The in-app browser: tabs, an address bar and the page area over which the shell lays the
 * shown tab's webview. It fills the window while open. The address and find fields live as long
 * as the panel, so events that arrive while the user types never take the text or the focus away.
 *
 * The keys a browser answers work while the panel has the keyboard: Ctrl+F finds, Ctrl+L goes to
 * the address, Ctrl+R (or F5, or Ctrl+Shift+R) reloads, Alt+Left and Alt+Right go back and
 * forward, Ctrl+W closes the tab, and Escape closes what is open over the page.
 */
export class BrowserPanel {
  readonly state: BrowserState;
  readonly element: HTMLElement;
  private isOpen = false;
  private showDownloads = false;
  private showFind = false;
  private captureMenuOpen = false;
  /** True while the user edits the address: the page's own address then waits. */
  private editing = false;
  private readonly tabsRow = h("div", { class: "browser-tabs", role: "tablist", "aria-label": "Tabs" });
  private readonly toolbar = h("div", { class: "browser-toolbar" });
  private readonly tools = h("div", { class: "browser-tools" });
  private readonly address = h("input", {
    class: "browser-address",
    type: "text",
    "aria-label": "Address",
    placeholder: "Type a web address",
    spellcheck: "false",
    autocomplete: "off",
  });
  private readonly findBar = h("form", { class: "browser-find", role: "search" });
  private readonly findInput = h("input", { type: "search", "aria-label": "Find in page", placeholder: "Find in page" });
  private readonly findStatus = h("span", { class: "note", role: "status" });
  private readonly captureButton = h("button", {
    class: "capture",
    "aria-haspopup": "menu",
    "aria-expanded": "false",
    onclick: () => void this.toggleCaptureMenu(),
  });
  private readonly captureMenu = h(
    "div",
    { class: "browser-menu", role: "menu", "aria-label": "Capture", hidden: true },
    h("button", { role: "menuitem", onclick: () => void this.chooseCapture("whole") }, "Capture the visible page"),
    h("button", { role: "menuitem", onclick: () => void this.chooseCapture("region") }, "Capture a region…"),
  );
  private readonly notices = h("div", { class: "browser-notices" });
  private readonly area = h("div", { class: "browser-area" });
  private readonly drawer = h("aside", { class: "browser-downloads", "aria-label": "Downloads" });
  private readonly resize = new ResizeObserver(() => this.measure());
  private picker: RegionPicker | null = null;

  constructor(ctx: ScreenContext) {
    this.state = new BrowserState({
      shell: ctx.shell,
      storage: ctx.storage,
      changed: deferWhilePressed(() => keepingFocus(this.element, () => this.render())),
      ownPorts: () => {
        const port = portOf(ctx.store.address);
        return port === null ? [] : [port];
      },
    });
    const addressForm = h(
      "form",
      {
        class: "browser-go",
        onsubmit: (e: Event) => {
          e.preventDefault();
          this.editing = false;
          void this.go(this.address.value);
        },
      },
      this.address,
      h("button", { type: "submit" }, "Go"),
    );
    this.address.addEventListener("input", () => (this.editing = true));
    // Leaving the field shows the tab's address again, but not on the way to the Go button:
    // the click that sends the typed text moves the focus there first. Only the field changes
    // here: rebuilding the buttons now would swallow the click that took the focus away.
    addressForm.addEventListener("focusout", (e: FocusEvent) => {
      if (e.relatedTarget instanceof Node && addressForm.contains(e.relatedTarget)) return;
      this.editing = false;
      this.address.value = this.state.active?.url ?? "";
    });
    this.findBar.addEventListener("submit", (e) => {
      e.preventDefault();
      void this.state.find(this.findInput.value, false);
    });
    this.findInput.addEventListener("input", () => this.state.clearFind());
    this.findBar.append(
      this.findInput,
      h("button", { type: "button", onclick: () => void this.state.find(this.findInput.value, true) }, "Previous"),
      h("button", { type: "submit" }, "Next"),
      this.findStatus,
      h("button", { type: "button", class: "dismiss", "aria-label": "Close find", onclick: () => this.closeFind() }, "×"),
    );
    this.element = h(
      "section",
      { class: "browser-panel", "aria-label": "Browser", hidden: true },
      this.tabsRow,
      h("div", { class: "browser-bar" }, this.toolbar, addressForm, this.tools),
      this.findBar,
      this.notices,
      h("div", { class: "browser-body" }, this.area, this.drawer),
      this.captureMenu,
    );
    window.addEventListener("resize", () => this.measure());
    document.addEventListener("keydown", (e) => this.onKey(e));
    // A press outside the open menu closes it, as menus do.
    document.addEventListener(
      "pointerdown",
      (e) => {
        if (!this.captureMenuOpen || !(e.target instanceof Node)) return;
        if (this.captureMenu.contains(e.target) || this.captureButton.contains(e.target)) return;
        void this.closeCaptureMenu();
      },
      true,
    );
    this.resize.observe(this.area);
  }

  /** Subscribes to the shell's browser events and asks whether tabs can be shown here. */
  async start(): Promise<void> {
    await this.state.listen();
    await this.state.checkSupport();
  }

  get opened(): boolean {
    return this.isOpen;
  }

  async open(): Promise<void> {
    if (!this.element.isConnected) document.body.append(this.element);
    this.isOpen = true;
    this.element.hidden = false;
    // The application's own page stays out of sight and out of reach while the browser is open.
    this.appRoot()?.setAttribute("hidden", "");
    if (this.state.tabs.length === 0) await this.state.openTab();
    this.render();
    this.measure();
    if (!this.state.active?.url) this.address.focus();
  }

  /** Hides the panel; the shown tab is parked off screen (or every tab hidden) by the state. */
  close(): void {
    if (!this.isOpen) return;
    this.isOpen = false;
    this.element.hidden = true;
    this.appRoot()?.removeAttribute("hidden");
    void this.closeCaptureMenu();
    void this.state.endRegionCapture();
    // A parked tab stays alive off screen: it must not keep the keyboard.
    void this.state.focusPanel();
    void this.state.setArea(null);
  }

  private appRoot(): HTMLElement | null {
    return document.getElementById("root");
  }

  private async newTab(): Promise<void> {
    this.editing = false;
    await this.state.openTab();
    this.address.focus();
  }

  private async go(input: string): Promise<void> {
    const tab = this.state.active ?? (await this.state.openTab());
    await this.state.go(tab.id, input);
    // As in a browser, an address once opened gives the keyboard to its page; a question about
    // it keeps the keyboard here, where it is answered.
    if (this.state.localQuestion) return;
    if (document.activeElement === this.address) this.address.blur();
    await this.state.focusPage();
  }

  /** Where the shown tab's webview goes: the page area, in the window's logical pixels. */
  private measure(): void {
    if (!this.isOpen) return;
    const bounds = boundsOf(this.area);
    void this.state.setArea(bounds.width > 0 && bounds.height > 0 ? bounds : null);
  }

  private onKey(e: KeyboardEvent): void {
    if (!this.isOpen || e.defaultPrevented) return;
    const s = this.state;
    const mod = e.ctrlKey || e.metaKey;
    const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    const hasPage = showsPage(s.active);
    let handled = true;
    if (mod && !e.altKey && !e.shiftKey && key === "f") {
      this.openFind();
    } else if (mod && !e.altKey && !e.shiftKey && key === "l") {
      this.address.focus();
      this.address.select();
    } else if ((mod && !e.altKey && key === "r") || (key === "F5" && !e.altKey)) {
      if (hasPage) void s.action("reload");
    } else if (e.altKey && !mod && !e.shiftKey && (key === "ArrowLeft" || key === "ArrowRight")) {
      const tab = s.active;
      if (hasPage && key === "ArrowLeft" && tab?.canGoBack) void s.action("back");
      if (hasPage && key === "ArrowRight" && tab?.canGoForward) void s.action("forward");
    } else if (mod && !e.altKey && !e.shiftKey && key === "w") {
      if (s.activeId) void s.closeTab(s.activeId);
    } else if (key === "Escape" && !mod && !e.altKey) {
      handled = this.escape();
    } else {
      handled = false;
    }
    if (handled) e.preventDefault();
  }

  /** Closes the innermost thing over the page: the capture menu, a region capture, the find bar. */
  private escape(): boolean {
    if (this.captureMenuOpen) {
      void this.closeCaptureMenu();
      this.captureButton.focus();
      return true;
    }
    if (this.state.region) {
      void this.state.endRegionCapture();
      return true;
    }
    if (this.showFind) {
      this.closeFind();
      return true;
    }
    return false;
  }

  render(): void {
    if (!this.isOpen) return;
    const s = this.state;
    const tab = s.active;
    const hasPage = showsPage(tab);

    this.tabsRow.replaceChildren(
      ...s.tabs.map((t) =>
        h(
          "div",
          { class: "browser-tab", "data-active": t.id === s.activeId ? "true" : undefined },
          h(
            "button",
            {
              role: "tab",
              "aria-selected": t.id === s.activeId ? "true" : "false",
              title: t.muted ? `${t.url} (muted)` : t.url,
              onclick: () => {
                this.editing = false;
                void s.switchTo(t.id);
              },
            },
            t.muted ? mutedIcon() : null,
            h("span", { class: "tab-title" }, (t.loading ? "⟳ " : "") + tabLabel(t)),
          ),
          h("button", { class: "close", "aria-label": `Close ${tabLabel(t)}`, onclick: () => void s.closeTab(t.id) }, "×"),
        ),
      ),
      h("button", { class: "new-tab", "aria-label": "New tab", onclick: () => void this.newTab() }, "+"),
      h("span", { class: "spacer" }),
      h("button", { onclick: () => this.close() }, "Close browser"),
    );

    const zoom = Math.round((tab?.zoom ?? 1) * 100);
    this.toolbar.replaceChildren(
      h(
        "button",
        { "aria-label": "Back", title: "Back (Alt+Left)", disabled: !hasPage || !tab?.canGoBack, onclick: () => void s.action("back") },
        "←",
      ),
      h(
        "button",
        {
          "aria-label": "Forward",
          title: "Forward (Alt+Right)",
          disabled: !hasPage || !tab?.canGoForward,
          onclick: () => void s.action("forward"),
        },
        "→",
      ),
      h("button", { "aria-label": "Reload", title: "Reload (Ctrl+R)", disabled: !hasPage, onclick: () => void s.action("reload") }, "⟳"),
    );
    this.captureButton.disabled = !hasPage || !!s.region;
    this.captureButton.textContent = "Capture ▾";
    this.captureButton.setAttribute("aria-expanded", this.captureMenuOpen ? "true" : "false");
    this.tools.replaceChildren(
      h("button", { "aria-label": "Zoom out", disabled: !hasPage, onclick: () => void s.stepZoom(-1) }, "−"),
      h("button", { "aria-label": "Reset zoom", disabled: !hasPage, onclick: () => void s.setZoom(1) }, `${zoom}%`),
      h("button", { "aria-label": "Zoom in", disabled: !hasPage, onclick: () => void s.stepZoom(1) }, "+"),
      h(
        "button",
        { "aria-pressed": this.showFind ? "true" : "false", title: "Find (Ctrl+F)", disabled: !hasPage, onclick: () => this.toggleFind() },
        "Find",
      ),
      h("button", { disabled: !tab, onclick: () => void s.toggleMute() }, tab?.muted ? "Unmute" : "Mute"),
      h("button", { disabled: !hasPage, onclick: () => void s.print() }, "Print"),
      this.captureButton,
      h(
        "button",
        {
          class: "show-downloads",
          "aria-pressed": this.showDownloads ? "true" : "false",
          onclick: () => this.toggleDownloads(),
        },
        s.downloads.prompts.length ? `Downloads (${s.downloads.prompts.length})` : "Downloads",
      ),
      h("button", { onclick: () => void s.notes.run("clear-data", () => s.clearData()) }, "Clear browsing data"),
    );

    const asked = tab?.question?.url;
    if (!this.editing) this.address.value = asked ?? tab?.url ?? "";
    this.findBar.hidden = !this.showFind;
    this.findStatus.textContent = findStatusText(tab?.found ?? null, tab?.counted ?? null);

    this.notices.replaceChildren(...this.noticeRows());
    this.area.replaceChildren(...this.areaContent(tab));
    this.drawer.hidden = !this.showDownloads;
    if (this.showDownloads) this.drawer.replaceChildren(...this.downloadsContent().filter((e): e is HTMLElement => e !== false));
    queueMicrotask(() => this.measure());
  }

  private toggleFind(): void {
    if (this.showFind) this.closeFind();
    else this.openFind();
  }

  private openFind(): void {
    if (!showsPage(this.state.active)) return;
    this.showFind = true;
    this.render();
    this.findInput.focus();
    this.findInput.select();
  }

  /** Closes the find bar; the keyboard goes back to the page, where the last match is selected. */
  private closeFind(): void {
    if (!this.showFind) return;
    this.showFind = false;
    this.state.clearFind();
    this.render();
    void this.state.focusPage();
  }

  private toggleDownloads(): void {
    this.showDownloads = !this.showDownloads;
    if (this.showDownloads) {
      void this.state.downloads.loadFolder();
      void this.state.downloads.refresh();
    }
    this.render();
  }

  private async toggleCaptureMenu(): Promise<void> {
    if (this.captureMenuOpen) return this.closeCaptureMenu();
    this.captureMenuOpen = true;
    const button = this.captureButton.getBoundingClientRect();
    this.captureMenu.style.left = `${Math.round(button.left)}px`;
    this.captureMenu.style.top = `${Math.round(button.bottom + 2)}px`;
    this.captureMenu.hidden = false;
    this.captureButton.setAttribute("aria-expanded", "true");
    (this.captureMenu.querySelector("button") as HTMLButtonElement | null)?.focus();
    // The menu lies over the page: the tab makes way while it is open.
    await this.state.cover("capture-menu", boundsOf(this.captureMenu));
  }

  private async closeCaptureMenu(): Promise<void> {
    if (!this.captureMenuOpen) return;
    this.captureMenuOpen = false;
    this.captureMenu.hidden = true;
    this.captureButton.setAttribute("aria-expanded", "false");
    await this.state.uncover("capture-menu");
  }

  private async chooseCapture(kind: "whole" | "region"): Promise<void> {
    await this.closeCaptureMenu();
    if (kind === "whole") await this.state.capture();
    else await this.state.startRegionCapture();
  }

  private noticeRows(): HTMLElement[] {
    const s = this.state;
    const rows: HTMLElement[] = [];
    const q = s.localQuestion;
    if (q) {
      rows.push(
        h(
          "div",
          { class: "browser-notice question", role: "alertdialog", "aria-label": "Open a local page" },
          h("span", {}, questionText(q)),
          h("button", { class: "primary", onclick: () => void s.answerLocalPage(true) }, "Open local page"),
          h("button", { onclick: () => void s.answerLocalPage(false) }, "Don't open"),
        ),
      );
    }
    const waiting = s.active;
    if (waiting?.unanswered && !waiting.question) {
      rows.push(
        h(
          "div",
          { class: "browser-notice note unanswered", role: "status" },
          h("span", {}, unansweredText(waiting.unanswered)),
        ),
      );
    }
    for (const p of s.downloads.prompts) {
      rows.push(
        h(
          "div",
          { class: "browser-notice prompt", role: "alertdialog", "aria-label": `Download ${p.name}`, "data-prompt": p.id },
          h(
            "span",
            {},
            `${siteOf(p.site || p.url)} wants to download `,
            h("strong", {}, p.name),
            p.size === null ? "." : ` (${formatSize(p.size)}).`,
          ),
          h("button", { class: "primary", onclick: () => void s.downloads.decide(p.id, "save") }, "Save"),
          h("button", { onclick: () => void s.downloads.decide(p.id, "save-as") }, "Save as…"),
          h("button", { onclick: () => void s.downloads.decide(p.id, "cancel") }, "Cancel"),
        ),
      );
    }
    rows.push(...noteViews(s.notes, () => true, { className: "browser-notice note", dismissible: true }));
    return rows;
  }

  private areaContent(tab: BrowserTab | null): HTMLElement[] {
    if (this.state.supported === false) {
      return [h("p", { class: "error" }, "The in-app browser is not available on this computer.")];
    }
    if (!tab) return [h("p", { class: "hint" }, "Open a tab to browse the web.")];
    const region = this.state.region;
    if (region && region.tabId === tab.id) {
      if (this.picker?.picture !== region.picture) {
        this.picker = new RegionPicker(region.picture, {
          take: (rect) => this.state.captureRegion(rect),
          cancel: () => this.state.endRegionCapture(),
        });
      }
      return [this.picker.element];
    }
    this.picker = null;
    if (tab.problem) return [h("p", { class: "error blocked", role: "alert" }, tab.problem)];
    if (tab.pageless) return [h("p", { class: "hint pageless" }, pagelessText(tab))];
    if (tab.question && !tab.hasView) return [h("p", { class: "hint" }, "The page opens once you allow it above.")];
    if (!tab.url) return [h("p", { class: "hint" }, "Type a web address above.")];
    // The tab's webview covers this area; this shows only while it is out of the way.
    if (this.state.covered && !this.state.layered) return [h("p", { class: "hint" }, tabLabel(tab))];
    if (tab.unanswered) return [h("p", { class: "hint" }, unansweredText(tab.unanswered))];
    return [h("p", { class: "hint" }, tab.loading ? "Loading…" : "")];
  }

  private downloadsContent(): Array<HTMLElement | false> {
    const d = this.state.downloads;
    const folder = d.folder;
    return [
      h("h2", {}, "Downloads"),
      h(
        "div",
        { class: "download-folder" },
        h("p", { class: "path", title: "Download folder" }, folder ? folder.path : "…"),
        folder?.custom && h("p", { class: "note" }, "Chosen by you"),
        h(
          "div",
          { class: "actions" },
          h("button", { onclick: () => void d.pickFolder() }, "Change…"),
          folder?.custom && h("button", { onclick: () => void d.resetFolder() }, "Use the Downloads folder"),
        ),
      ),
      d.list.length === 0
        ? h("p", { class: "hint" }, "Nothing downloaded yet.")
        : h("ul", { class: "download-list" }, ...d.list.map((r) => this.downloadRow(r))),
      d.list.length > 0 &&
        h(
          "div",
          { class: "actions" },
          h("button", { onclick: () => void d.refresh() }, "Check files"),
          h("button", { onclick: () => void d.forget(d.list.map((r) => r.id)) }, "Clear list"),
        ),
    ];
  }

  private downloadRow(r: DownloadRecord): HTMLElement {
    const d = this.state.downloads;
    return h(
      "li",
      { class: "download", "data-id": r.id, "data-missing": r.missing ? "true" : undefined },
      h("span", { class: "name" }, r.name),
      h(
        "span",
        { class: "note" },
        r.missing ? "No longer there" : `${formatSize(r.size)} · ${siteOf(r.url)}`,
      ),
      h(
        "span",
        { class: "actions" },
        h("button", { disabled: r.missing, onclick: () => void d.open(r.id) }, "Open"),
        h("button", { disabled: r.missing, onclick: () => void d.reveal(r.id) }, "Show in folder"),
        h("button", { "aria-label": `Remove ${r.name} from the list`, onclick: () => void d.forget([r.id]) }, "Remove"),
      ),
    );
  }
}
