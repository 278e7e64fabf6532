import { BrowserState, type BrowserTab } from "../app/browser";
import { formatSize, type DownloadRecord } from "../app/downloads";
import type { ViewBounds } from "../shell/host";
import type { ScreenContext } from "./context";
import { deferWhilePressed, h, keepingFocus } from "./dom";
import { noteViews } from "./notes-view";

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

/**
 * The in-app browser: tabs, an address bar and the page area over which the shell lays the
 * shown tab's webview. It fills the window while open. The address and find fields live as long
 * as the panel, so events that arrive while the user types never take the text or the focus away.
 */
export class BrowserPanel {
  readonly state: BrowserState;
  readonly element: HTMLElement;
  private isOpen = false;
  private showDownloads = false;
  private showFind = false;
  /** True while the user edits the address: the page's own address then waits. */
  private editing = false;
  private readonly tabsRow = h("div", { class: "browser-tabs", role: "tablist", "aria-label": "Tabs" });
  private readonly toolbar = h("div", { class: "browser-toolbar" });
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
  private readonly notices = h("div", { class: "browser-notices" });
  private readonly area = h("div", { class: "browser-area" });
  private readonly drawer = h("aside", { class: "browser-downloads", "aria-label": "Downloads" });
  private readonly resize = new ResizeObserver(() => this.measure());

  constructor(ctx: ScreenContext) {
    this.state = new BrowserState({
      shell: ctx.shell,
      storage: ctx.storage,
      changed: deferWhilePressed(() => keepingFocus(this.element, () => this.render())),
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
    this.findBar.append(
      this.findInput,
      h("button", { type: "button", onclick: () => void this.state.find(this.findInput.value, true) }, "Previous"),
      h("button", { type: "submit" }, "Next"),
      this.findStatus,
    );
    this.element = h(
      "section",
      { class: "browser-panel", "aria-label": "Browser", hidden: true },
      this.tabsRow,
      h("div", { class: "browser-bar" }, this.toolbar, addressForm),
      this.findBar,
      this.notices,
      h("div", { class: "browser-body" }, this.area, this.drawer),
    );
    window.addEventListener("resize", () => this.measure());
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
  }

  /** Where the shown tab's webview goes: the page area, in the window's logical pixels. */
  private measure(): void {
    if (!this.isOpen) return;
    const r = this.area.getBoundingClientRect();
    const bounds: ViewBounds = {
      x: Math.round(r.left),
      y: Math.round(r.top),
      width: Math.round(r.width),
      height: Math.round(r.height),
      viewportWidth: document.documentElement.clientWidth,
    };
    void this.state.setArea(bounds.width > 0 && bounds.height > 0 ? bounds : null);
  }


  render(): void {
    if (!this.isOpen) return;
    const s = this.state;
    const tab = s.active;
    const hasPage = !!tab?.hasView && !tab.problem;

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
              title: t.url,
              onclick: () => {
                this.editing = false;
                void s.switchTo(t.id);
              },
            },
            (t.loading ? "⟳ " : "") + tabLabel(t) + (t.muted ? " (muted)" : ""),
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
      h("button", { "aria-label": "Back", disabled: !hasPage || !tab?.canGoBack, onclick: () => void s.action("back") }, "←"),
      h("button", { "aria-label": "Forward", disabled: !hasPage || !tab?.canGoForward, onclick: () => void s.action("forward") }, "→"),
      h("button", { "aria-label": "Reload", disabled: !hasPage, onclick: () => void s.action("reload") }, "⟳"),
    );
    const tools = h(
      "div",
      { class: "browser-tools" },
      h("button", { "aria-label": "Zoom out", disabled: !hasPage, onclick: () => void s.stepZoom(-1) }, "−"),
      h("button", { "aria-label": "Reset zoom", disabled: !hasPage, onclick: () => void s.setZoom(1) }, `${zoom}%`),
      h("button", { "aria-label": "Zoom in", disabled: !hasPage, onclick: () => void s.stepZoom(1) }, "+"),
      h("button", { "aria-pressed": this.showFind ? "true" : "false", disabled: !hasPage, onclick: () => this.toggleFind() }, "Find"),
      h("button", { disabled: !tab, onclick: () => void s.toggleMute() }, tab?.muted ? "Unmute" : "Mute"),
      h("button", { disabled: !hasPage, onclick: () => void s.print() }, "Print"),
      h("button", { disabled: !hasPage, onclick: () => void s.capture() }, "Capture"),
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
    const bar = this.toolbar.parentElement!;
    bar.querySelector(".browser-tools")?.remove();
    bar.append(tools);

    const asked = s.localQuestion?.tabId === tab?.id ? s.localQuestion?.url : undefined;
    if (!this.editing) this.address.value = asked ?? tab?.url ?? "";
    this.findBar.hidden = !this.showFind;
    this.findStatus.textContent = tab?.found === false ? "No matches" : "";

    this.notices.replaceChildren(...this.noticeRows());
    this.area.replaceChildren(...this.areaContent(tab));
    this.drawer.hidden = !this.showDownloads;
    if (this.showDownloads) this.drawer.replaceChildren(...this.downloadsContent().filter((e): e is HTMLElement => e !== false));
    queueMicrotask(() => this.measure());
  }

  private toggleFind(): void {
    this.showFind = !this.showFind;
    this.render();
    if (this.showFind) this.findInput.focus();
  }

  private toggleDownloads(): void {
    this.showDownloads = !this.showDownloads;
    if (this.showDownloads) {
      void this.state.downloads.loadFolder();
      void this.state.downloads.refresh();
    }
    this.render();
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
          h("span", {}, `Open ${q.origin}? It is a page served by a program on this computer; allow it only if you trust that program.`),
          h("button", { class: "primary", onclick: () => void s.answerLocalPage(true) }, "Open local page"),
          h("button", { onclick: () => void s.answerLocalPage(false) }, "Don't open"),
        ),
      );
    }
    for (const p of s.downloads.prompts) {
      rows.push(
        h(
          "div",
          { class: "browser-notice prompt", role: "alertdialog", "aria-label": `Download ${p.name}`, "data-prompt": p.id },
          h("span", {}, `${siteOf(p.site || p.url)} wants to download `, h("strong", {}, p.name), "."),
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
    if (tab.problem) return [h("p", { class: "error blocked", role: "alert" }, tab.problem)];
    if (!tab.url) return [h("p", { class: "hint" }, "Type a web address above.")];
    // The tab's webview covers this area; this shows only until it is drawn.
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
