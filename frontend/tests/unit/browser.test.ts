import { describe, expect, it } from "vitest";
import {
  addressFromInput,
  BLOCKED_ADDRESS_MESSAGE,
  BROWSER_EVENT,
  BrowserState,
  type BrowserEvent,
} from "../../src/app/browser";
import { DOWNLOADS_KEY } from "../../src/app/downloads";
import { fakeShell, MemoryStorage, settle } from "./fake-shell";

const AREA = { x: 0, y: 96, width: 1280, height: 700, viewportWidth: 1280 };
const PROMPT_ID = "0123456789abcdef0123456789abcdef";
const DOWNLOAD_ID = "fedcba9876543210fedcba9876543210";

function panel(storage: Storage | null = new MemoryStorage()) {
  const { host, shell } = fakeShell();
  let changes = 0;
  const state = new BrowserState({ shell, storage, changed: () => changes++ });
  return { host, state, storage, changes: () => changes };
}

/** A panel subscribed to the shell's events, with one public tab shown in the area. */
async function panelWithTab() {
  const p = panel();
  await p.state.listen();
  await p.state.setArea(AREA);
  const tab = await p.state.openTab("example.org/start");
  const fire = (e: BrowserEvent) => p.host.fire(BROWSER_EVENT, e);
  return { ...p, tab, fire };
}

const showCalls = (host: ReturnType<typeof fakeShell>["host"]) => host.callsTo("browser_view_show").map((c) => c.args);

describe("browser tabs", () => {
  it("makes a tab's webview by showing it with its address, and follows its events", async () => {
    const { host, state, tab, fire } = await panelWithTab();
    expect(showCalls(host)).toEqual([{ tabId: tab.id, url: "https://example.org/start", bounds: AREA }]);
    expect(tab.hasView).toBe(true);

    fire({ kind: "load", tabId: tab.id, url: "https://example.org/start", loading: true });
    fire({ kind: "title", tabId: tab.id, title: "Example" });
    fire({ kind: "url", tabId: tab.id, url: "https://example.org/next#top" });
    fire({ kind: "history", tabId: tab.id, canGoBack: true, canGoForward: false, icon: "https://example.org/i.png" });
    expect(tab).toMatchObject({ loading: true, title: "Example", url: "https://example.org/next#top", canGoBack: true });
    fire({ kind: "load", tabId: tab.id, url: "https://example.org/next", loading: false });
    expect(tab).toMatchObject({ loading: false, url: "https://example.org/next", icon: "https://example.org/i.png" });

    // A closed tab's late events change nothing; a page's new window opens a tab out of sight.
    fire({ kind: "title", tabId: "tab-gone", title: "Late" });
    fire({ kind: "newTab", tabId: tab.id, url: "https://example.com/popup" });
    await settle();
    expect(state.tabs).toHaveLength(2);
    expect(state.activeId).toBe(tab.id);
    const popup = state.tabs[1];
    expect(host.callsTo("browser_view_open_background").map((c) => c.args)).toEqual([
      { tabId: popup.id, url: "https://example.com/popup", bounds: AREA },
    ]);
    expect(showCalls(host)).toHaveLength(1);
    // Switching to it shows its webview where the panel's area is.
    await state.switchTo(popup.id);
    expect(showCalls(host).at(-1)).toEqual({ tabId: popup.id, url: "https://example.com/popup", bounds: AREA });

    fire({ kind: "external", tabId: tab.id, url: "mailto:someone@example.org" });
    expect(state.notes.all.at(-1)?.text).toMatch(/mailto:someone@example.org.*not opened/);
  });

  it("navigates a tab that has a webview, and sends back, zoom, find, mute and close for it", async () => {
    const { host, state, tab } = await panelWithTab();
    host.answer("browser_view_find", true);
    await state.go(tab.id, "https://example.com/b");
    await state.action("back");
    await state.stepZoom(1);
    await state.find("needle", true);
    await state.toggleMute();
    await state.closeTab(tab.id);
    const sent = host.calls
      .filter((c) => c.cmd !== "browser_view_show")
      .map((c) => [c.cmd, c.args]);
    expect(sent).toEqual([
      ["browser_view_navigate", { tabId: tab.id, url: "https://example.com/b" }],
      ["browser_view_action", { tabId: tab.id, action: "back" }],
      ["browser_view_zoom", { tabId: tab.id, zoom: 1.1 }],
      ["browser_view_find", { tabId: tab.id, query: "needle", backwards: true }],
      ["browser_view_mute", { tabId: tab.id, muted: true }],
      ["browser_view_close", { tabId: tab.id, forgetLocal: true }],
    ]);
    expect(showCalls(host).at(-1)).toEqual({ tabId: null });
    expect(state.tabs).toEqual([]);
  });

  it.each([
    ["only public web addresses open in the browser", BLOCKED_ADDRESS_MESSAGE],
    ["LOCAL ADDRESSES open only when typed in the address bar", BLOCKED_ADDRESS_MESSAGE],
    ["this address is Vozev's own", "this address is Vozev's own"],
    ["not a URL", "not a URL"],
  ])("shows the refusal %j in the tab as %j and hides its webview", async (refusal, shown) => {
    const { host, state, tab } = await panelWithTab();
    host.reject("browser_view_navigate", refusal);
    await state.go(tab.id, "https://printer.lan/");
    await settle();
    expect(tab.problem).toBe(shown);
    expect(showCalls(host).at(-1)).toEqual({ tabId: null });
    // The next good address brings the page back.
    host.answer("browser_view_navigate", null);
    await state.go(tab.id, "https://example.net/");
    expect(tab.problem).toBeNull();
    expect(showCalls(host).at(-1)).toMatchObject({ tabId: tab.id, bounds: AREA });
  });

  it("shows a navigation the page was refused as the blocked-address message", async () => {
    const { state, tab, fire } = await panelWithTab();
    fire({ kind: "refused", tabId: tab.id, url: "http://192.168.1.1/admin" });
    expect(tab.problem).toContain(BLOCKED_ADDRESS_MESSAGE);
    expect(state.notes.all.at(-1)?.text).toContain("http://192.168.1.1/admin");
  });

  it("asks before a local page, grants its origin once allowed, and loads nothing when refused", async () => {
    const { host, state, tab } = await panelWithTab();
    host.calls.length = 0;
    await state.go(tab.id, "localhost:5173/app");
    expect(state.localQuestion).toEqual({ tabId: tab.id, url: "http://localhost:5173/app", origin: "http://localhost:5173" });
    expect(host.calls).toEqual([]);
    await state.answerLocalPage(false);
    expect(host.calls).toEqual([]);
    expect(tab.problem).toMatch(/not opened/);

    await state.go(tab.id, "http://127.0.0.1:5173/");
    await state.answerLocalPage(true);
    expect(host.calls.map((c) => [c.cmd, c.args])).toContainEqual([
      "browser_view_grant",
      { tabId: tab.id, url: "http://127.0.0.1:5173/" },
    ]);
    expect(host.callsTo("browser_view_navigate").at(-1)?.args).toEqual({ tabId: tab.id, url: "http://127.0.0.1:5173/" });
    // The same origin again needs no second question.
    await state.go(tab.id, "http://127.0.0.1:5173/other");
    expect(state.localQuestion).toBeNull();
    expect(host.callsTo("browser_view_grant")).toHaveLength(1);
  });

  it("keeps the shown tab on the panel's area, parks it while the panel is hidden, and shows it again", async () => {
    const { host, state, tab } = await panelWithTab();
    const moved = { ...AREA, width: 900, viewportWidth: 900 };
    await state.setArea(moved);
    await state.setArea(moved);
    await state.setArea(null);
    await state.setArea(moved);
    expect(showCalls(host).slice(1)).toEqual([
      { tabId: tab.id, url: "https://example.org/start", bounds: moved },
      { tabId: tab.id, bounds: moved, parked: true },
      { tabId: tab.id, url: "https://example.org/start", bounds: moved },
    ]);
  });

  it("makes every tab's webview again after clearing browsing data", async () => {
    const { host, state, tab } = await panelWithTab();
    expect(await state.clearData()).toBe("Browsing data cleared.");
    expect(host.callsTo("browser_view_clear_data")[0].args).toEqual({ closeViews: true });
    expect(showCalls(host).at(-1)).toEqual({ tabId: tab.id, url: "https://example.org/start", bounds: AREA });
  });

  it.each([
    ["example.org", "https://example.org/"],
    ["  https://example.org/a?b=1  ", "https://example.org/a?b=1"],
    ["localhost:3000", "http://localhost:3000/"],
    ["127.0.0.1:8080/x", "http://127.0.0.1:8080/x"],
    ["two words", null],
    ["", null],
  ])("reads the typed address %j as %j", (input, address) => {
    expect(addressFromInput(input)).toBe(address);
  });
});

describe("browser downloads", () => {
  const prompt = (tabId: string, id = PROMPT_ID): BrowserEvent => ({
    kind: "downloadPrompt",
    tabId,
    url: "https://example.org/files/report.pdf",
    site: "https://example.org/files",
    name: "report.pdf",
    id,
    saveAs: false,
  });

  it.each([
    ["save", { allow: true, ask: false }],
    ["save-as", { allow: true, ask: true }],
    ["cancel", { allow: false, ask: false }],
  ] as const)("answers a prompt with %s", async (choice, answer) => {
    const { host, state, tab, fire } = await panelWithTab();
    fire(prompt(tab.id));
    fire(prompt(tab.id));
    expect(state.downloads.prompts).toHaveLength(1);
    await state.downloads.decide(PROMPT_ID, choice);
    expect(host.callsTo("browser_download_decide").map((c) => c.args)).toEqual([{ id: PROMPT_ID, ...answer }]);
    expect(state.downloads.prompts).toEqual([]);
    // Quitting asks while a download waits for its answer or its placement.
    const activity = host.callsTo("set_renderer_activity").map((c) => c.args);
    expect(activity).toEqual(
      choice === "cancel"
        ? [{ kind: "downloads", active: true }, { kind: "downloads", active: false }]
        : [{ kind: "downloads", active: true }],
    );
  });

  it("lists a kept download, keeps the list across runs, and reports failures and cancelled dialogs", async () => {
    const { host, state, storage, tab, fire } = await panelWithTab();
    fire(prompt(tab.id));
    await state.downloads.decide(PROMPT_ID, "save");
    fire({
      kind: "download",
      tabId: tab.id,
      url: "https://example.org/files/report.pdf",
      name: "report (1).pdf",
      path: null,
      size: 2048,
      done: true,
      success: true,
      downloadId: DOWNLOAD_ID,
      marked: true,
      promptId: PROMPT_ID,
    });
    expect(state.downloads.list).toMatchObject([{ id: DOWNLOAD_ID, name: "report (1).pdf", size: 2048, missing: false }]);
    expect(host.callsTo("set_renderer_activity").at(-1)?.args).toEqual({ kind: "downloads", active: false });
    expect(JSON.parse(storage!.getItem(DOWNLOADS_KEY)!)).toMatchObject([{ id: DOWNLOAD_ID }]);
    const again = panel(storage);
    expect(again.state.downloads.list.map((r) => r.id)).toEqual([DOWNLOAD_ID]);

    fire(prompt(tab.id, "1".repeat(32)));
    fire({ kind: "downloadCancelled", tabId: tab.id, url: "https://example.org/x", promptId: "1".repeat(32) });
    expect(state.downloads.prompts).toEqual([]);
    expect(state.notes.all.at(-1)?.text).toMatch(/cancelled/);
    fire({
      kind: "download",
      tabId: tab.id,
      url: "https://example.org/big.iso",
      name: "big.iso",
      path: null,
      size: null,
      done: true,
      success: false,
      downloadId: null,
      marked: null,
      promptId: null,
    });
    expect(state.notes.all.at(-1)?.text).toBe("The download of big.iso failed.");
    expect(state.downloads.list).toHaveLength(1);
  });

  it("drops a prompt the shell no longer knows, with the shell's sentence", async () => {
    const { host, state, tab, fire } = await panelWithTab();
    host.reject("browser_download_decide", "Unknown download.");
    fire(prompt(tab.id));
    await state.downloads.decide(PROMPT_ID, "save");
    expect(state.downloads.prompts).toEqual([]);
    expect(state.notes.all.at(-1)?.text).toBe("Unknown download.");
    expect(host.callsTo("set_renderer_activity").at(-1)?.args).toEqual({ kind: "downloads", active: false });
  });

  it("marks files that are no longer there, forgets entries and opens through the shell", async () => {
    const storage = new MemoryStorage();
    const ids = ["a".repeat(32), "b".repeat(32), "c".repeat(32)];
    storage.setItem(
      DOWNLOADS_KEY,
      JSON.stringify([...ids.map((id) => ({ id, name: `${id[0]}.txt`, url: "", size: 1, at: 1 })), { id: "short", name: "x" }]),
    );
    const { host, state } = panel(storage);
    expect(state.downloads.list.map((r) => r.id)).toEqual(ids);
    host.answer("browser_download_exists", [true, false, true]);
    await state.downloads.refresh();
    expect(host.callsTo("browser_download_exists")[0].args).toEqual({ ids });
    expect(state.downloads.list.map((r) => r.missing)).toEqual([false, true, false]);

    host.reject("browser_download_open", "The file was moved or deleted.");
    await state.downloads.open(ids[2]);
    expect(state.downloads.list[2].missing).toBe(true);
    expect(state.notes.all.at(-1)?.text).toBe("The file was moved or deleted.");

    await state.downloads.forget([ids[1]]);
    expect(host.callsTo("browser_download_forget")[0].args).toEqual({ ids: [ids[1]] });
    expect(JSON.parse(storage.getItem(DOWNLOADS_KEY)!).map((r: { id: string }) => r.id)).toEqual([ids[0], ids[2]]);
  });

  it("shows the download folder, keeps it when a pick is cancelled, and resets it", async () => {
    const { host, state } = panel();
    host.answer("browser_download_folder", { path: "/home/u/Chosen", custom: true });
    host.answer("browser_download_folder_pick", null);
    host.answer("browser_download_folder_reset", { path: "/home/u/Downloads", custom: false });
    await state.downloads.loadFolder();
    await state.downloads.pickFolder();
    expect(state.downloads.folder).toEqual({ path: "/home/u/Chosen", custom: true });
    await state.downloads.resetFolder();
    expect(state.downloads.folder).toEqual({ path: "/home/u/Downloads", custom: false });
  });
});
