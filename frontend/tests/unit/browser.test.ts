import { describe, expect, it } from "vitest";
import { BrowserState } from "../../src/app/browser";
import { BROWSER_EVENT, type BrowserEvent } from "../../src/app/browser-events";
import {
  addressFromInput,
  BLOCKED_ADDRESS_MESSAGE,
  LOCAL_NETWORK_MESSAGE,
  NOT_WEB_MESSAGE,
  OWN_ADDRESS_MESSAGE,
} from "../../src/app/browser-addresses";
import { DOWNLOADS_KEY } from "../../src/app/downloads";
import { findStatusText, PAGE_AGENT_CODE, readFindCount } from "../../src/app/page-agent";
import { fakeShell, MemoryStorage, settle } from "./fake-shell";

const AREA = { x: 0, y: 96, width: 1280, height: 700, viewportWidth: 1280 };
const PROMPT_ID = "0123456789abcdef0123456789abcdef";
const DOWNLOAD_ID = "fedcba9876543210fedcba9876543210";

function panel(storage: Storage | null = new MemoryStorage(), ownPorts: number[] = []) {
  const { host, shell } = fakeShell();
  let changes = 0;
  const state = new BrowserState({ shell, storage, changed: () => changes++, ownPorts: () => ownPorts });
  return { host, state, storage, changes: () => changes };
}

/** A panel subscribed to the shell's events, with one public tab shown in the area. */
async function panelWithTab(ownPorts: number[] = []) {
  const p = panel(new MemoryStorage(), ownPorts);
  await p.state.listen();
  await p.state.setArea(AREA);
  const tab = await p.state.openTab("example.org/start");
  const fire = (e: BrowserEvent) => p.host.fire(BROWSER_EVENT, e);
  return { ...p, tab, fire };
}

const showCalls = (host: ReturnType<typeof fakeShell>["host"]) => host.callsTo("browser_view_show").map((c) => c.args);

/** The shell's event for a finished download, saved from the kept prompt unless `changes` say otherwise. */
function finished(tabId: string, changes: Partial<Extract<BrowserEvent, { kind: "download" }>> = {}): BrowserEvent {
  return {
    kind: "download",
    tabId,
    url: "https://example.org/files/report.pdf",
    name: "report.pdf",
    path: null,
    size: 2048,
    done: true,
    success: true,
    downloadId: DOWNLOAD_ID,
    marked: true,
    promptId: PROMPT_ID,
    ...changes,
  };
}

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
      ["browser_view_agent", { tabId: tab.id, command: { op: { kind: "findCount", query: "needle" }, code: PAGE_AGENT_CODE } }],
      ["browser_view_mute", { tabId: tab.id, muted: true }],
      ["browser_view_close", { tabId: tab.id, forgetLocal: true }],
    ]);
    expect(showCalls(host).at(-1)).toEqual({ tabId: null });
    expect(state.tabs).toEqual([]);
  });

  it.each([
    ["only public web addresses open in the browser", "https://printer.lan/", LOCAL_NETWORK_MESSAGE],
    ["only public web addresses open in the browser", "http://169.254.169.254/latest", LOCAL_NETWORK_MESSAGE],
    ["only public web addresses open in the browser", "ftp://example.org/file", NOT_WEB_MESSAGE],
    ["LOCAL ADDRESSES open only when typed in the address bar", "https://example.net/", BLOCKED_ADDRESS_MESSAGE],
    ["this address is Vozev's own", "https://example.net/", OWN_ADDRESS_MESSAGE],
    ["not a URL", "https://example.net/", "not a URL"],
  ])("shows the refusal %j of %s in the tab as %j and hides its webview", async (refusal, address, shown) => {
    const { host, state, tab } = await panelWithTab();
    host.reject("browser_view_navigate", refusal);
    await state.go(tab.id, address);
    await settle();
    expect(tab.problem).toBe(shown);
    expect(showCalls(host).at(-1)).toEqual({ tabId: null });
    // The next good address brings the page back.
    host.answer("browser_view_navigate", null);
    await state.go(tab.id, "https://example.net/");
    expect(tab.problem).toBeNull();
    expect(showCalls(host).at(-1)).toMatchObject({ tabId: tab.id, bounds: AREA });
  });

  it("keeps the page of a tab whose page or frame was refused another address, with one note", async () => {
    const { host, state, tab, fire } = await panelWithTab();
    fire({ kind: "load", tabId: tab.id, url: "https://example.org/start", loading: false });
    const shows = showCalls(host).length;
    fire({ kind: "refused", tabId: tab.id, url: "http://127.0.0.1:5174/frame" });
    fire({ kind: "refused", tabId: tab.id, url: "http://192.168.1.1/admin" });
    await settle();
    expect(tab.problem).toBeNull();
    expect(showCalls(host)).toHaveLength(shows);
    const notes = state.notes.all.filter((n) => n.kind === "refused");
    expect(notes).toHaveLength(1);
    expect(notes[0].text).toContain("http://192.168.1.1/admin");

    // A tab whose first page was sent elsewhere has nothing more coming: it stops loading.
    const other = await state.openTab("example.com");
    expect(other.loading).toBe(true);
    fire({ kind: "refused", tabId: other.id, url: "http://127.0.0.1:5174/" });
    expect(other.loading).toBe(false);
    expect(other.problem).toBeNull();
  });

  it.each([
    ["localhost:5173/app", "http://localhost:5173/app", "http://localhost:5173"],
    ["http://localhost/", "http://localhost/", "http://localhost"],
    ["127.0.0.1", "http://127.0.0.1/", "http://127.0.0.1"],
  ])("asks before the local page %s, grants its origin once allowed, and asks once", async (typed, url, origin) => {
    const { host, state, tab } = await panelWithTab();
    host.calls.length = 0;
    await state.go(tab.id, typed);
    expect(state.localQuestion).toEqual({ tabId: tab.id, url, origin, reason: "typed" });
    expect(host.calls).toEqual([]);
    await state.answerLocalPage(true);
    expect(host.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["browser_view_grant", { tabId: tab.id, url }],
      ["browser_view_navigate", { tabId: tab.id, url }],
      ["browser_view_action", { tabId: tab.id, action: "focus" }],
    ]);
    // The same origin again needs no second question.
    await state.go(tab.id, `${origin}/other`);
    expect(state.localQuestion).toBeNull();
    expect(host.callsTo("browser_view_grant")).toHaveLength(1);
  });

  it("keeps the tab's page when the local page is not allowed, and says so in a tab without one", async () => {
    const { host, state, tab } = await panelWithTab();
    await state.go(tab.id, "localhost:5173");
    await state.answerLocalPage(false);
    expect(tab.problem).toBeNull();
    expect(state.localQuestion).toBeNull();
    expect(showCalls(host).at(-1)).toMatchObject({ tabId: tab.id, bounds: AREA });

    const blank = await state.openTab();
    await state.go(blank.id, "localhost:5173");
    await state.answerLocalPage(false);
    expect(blank.problem).toMatch(/not opened/);
    expect(host.callsTo("browser_view_grant")).toEqual([]);
  });

  it.each([
    ["localhost:8890", []],
    ["http://127.0.0.1:32768/", []],
    ["http://[::1]:8888/", []],
    ["localhost:5050", [5050]],
  ])("refuses Vozev's own address %s at once, without asking", async (typed, ownPorts) => {
    const { host, state, tab } = await panelWithTab(ownPorts);
    host.calls.length = 0;
    await state.go(tab.id, typed);
    expect(state.localQuestion).toBeNull();
    expect(tab.problem).toBe(OWN_ADDRESS_MESSAGE);
    expect(host.calls.map((c) => c.cmd)).toEqual(["browser_view_show"]);
    expect(showCalls(host).at(-1)).toEqual({ tabId: null });
  });

  it("asks before a page's new tab on a page of this computer, and refuses Vozev's own", async () => {
    const { host, state, tab, fire } = await panelWithTab([8890]);
    fire({ kind: "newTab", tabId: tab.id, url: "http://localhost:8890/api" });
    await settle();
    expect(state.tabs).toHaveLength(1);
    expect(state.notes.of("refused")?.text).toContain("http://localhost:8890/api");

    fire({ kind: "newTab", tabId: tab.id, url: "http://localhost:5173/docs" });
    await settle();
    expect(state.tabs).toHaveLength(2);
    const opened = state.active!;
    expect(opened.id).not.toBe(tab.id);
    expect(state.localQuestion).toEqual({
      tabId: opened.id,
      url: "http://localhost:5173/docs",
      origin: "http://localhost:5173",
      reason: "opened",
    });
    // Nothing is opened before the answer: no background tab the shell would refuse.
    expect(host.callsTo("browser_view_open_background")).toEqual([]);
    expect(showCalls(host).at(-1)).toEqual({ tabId: null });
    expect(opened.problem).toBeNull();

    await state.answerLocalPage(true);
    expect(host.callsTo("browser_view_grant").map((c) => c.args)).toEqual([
      { tabId: opened.id, url: "http://localhost:5173/docs" },
    ]);
    expect(showCalls(host).at(-1)).toEqual({ tabId: opened.id, url: "http://localhost:5173/docs", bounds: AREA });
  });

  it("says once how many new tabs a page was refused, in its latest count", async () => {
    const { state, tab, fire } = await panelWithTab();
    fire({ kind: "newTab", tabId: tab.id, url: "https://example.org/one" });
    fire({ kind: "newTabsRefused", tabId: tab.id, count: 5 });
    fire({ kind: "newTabsRefused", tabId: tab.id, count: 9 });
    await settle();
    expect(state.tabs).toHaveLength(2);
    expect(state.notes.all.map((n) => n.text)).toEqual([
      "A page tried to open 9 more tabs that you did not ask for; they were not opened. A page opens one tab for each click or key press of yours.",
    ]);
  });

  it("says that a site has not answered while the tab waits for it, and stops saying so when it answers", async () => {
    const { host, state, tab, fire } = await panelWithTab();
    fire({ kind: "unanswered", tabId: tab.id, url: "https://example.org/start", seconds: 20 });
    expect(tab.unanswered).toEqual({ url: "https://example.org/start", seconds: 20 });
    fire({ kind: "load", tabId: tab.id, url: "https://example.org/start", loading: true });
    fire({ kind: "load", tabId: tab.id, url: "https://example.org/start", loading: false });
    expect(tab.unanswered).toBeNull();

    // A link on the page the tab shows: the page stays, and the tab is loading the other site.
    fire({ kind: "unanswered", tabId: tab.id, url: "https://down.example/", seconds: 20 });
    expect(tab).toMatchObject({ url: "https://example.org/start", loading: true, paged: true });
    expect(tab.unanswered?.url).toBe("https://down.example/");
    // Another address typed meanwhile waits anew.
    await state.go(tab.id, "example.org/next");
    expect(tab.unanswered).toBeNull();

    // A tab that shows why it has no page says nothing of a site.
    host.reject("browser_view_navigate", "only public web addresses open in the browser");
    await state.go(tab.id, "http://10.1.2.3/");
    await settle();
    fire({ kind: "unanswered", tabId: tab.id, url: "http://10.1.2.3/", seconds: 20 });
    expect(tab.problem).toBe(LOCAL_NETWORK_MESSAGE);
    expect(tab.unanswered).toBeNull();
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

  it("sends a changed area only once the shell has answered the last one, so the newest stays", async () => {
    // The shell runs its calls side by side: an area it receives while still placing the tab
    // could be applied first and then be overwritten by the older one.
    const { host, state, tab } = await panelWithTab();
    const answers: Array<() => void> = [];
    host.on("browser_view_show", () => new Promise<void>((done) => answers.push(done)));
    const lower = { ...AREA, y: 154 };
    const first = state.setArea(lower);
    await settle();
    const second = state.setArea(AREA);
    await settle();
    expect(showCalls(host).slice(1)).toEqual([{ tabId: tab.id, url: "https://example.org/start", bounds: lower }]);
    answers.shift()!();
    await first;
    await settle();
    expect(showCalls(host).slice(2)).toEqual([{ tabId: tab.id, url: "https://example.org/start", bounds: AREA }]);
    answers.shift()!();
    await second;

    // A failed call does not hold up those after it.
    host.reject("browser_view_input", "no such tab");
    host.answer("browser_view_layered", true);
    await state.checkSupport();
    await state.cover("menu");
    await state.uncover("menu");
    expect(host.callsTo("browser_view_input").map((c) => c.args)).toEqual([
      { blocked: true, exclude: [] },
      { blocked: false, exclude: [] },
    ]);
  });

  it("makes every tab's webview again after clearing browsing data, and asks again for pages of this computer", async () => {
    const { host, state, tab } = await panelWithTab();
    const local = await state.openTab("localhost:5173");
    await state.answerLocalPage(true);
    const shows = showCalls(host).length;
    expect(await state.clearData()).toBe("Browsing data cleared. Pages of this computer need your permission again.");
    expect(host.callsTo("browser_view_clear_data")[0].args).toEqual({ closeViews: true });
    // The shown local tab waits for the user instead of being refused by the shell.
    expect(local.problem).toBeNull();
    expect(state.localQuestion).toMatchObject({ tabId: local.id, reason: "cleared" });
    expect(showCalls(host).slice(shows)).toEqual([]);
    await state.switchTo(tab.id);
    expect(showCalls(host).at(-1)).toEqual({ tabId: tab.id, url: "https://example.org/start", bounds: AREA });
    await state.switchTo(local.id);
    await state.answerLocalPage(true);
    expect(host.callsTo("browser_view_grant")).toHaveLength(2);
    expect(showCalls(host).at(-1)).toEqual({ tabId: local.id, url: "http://localhost:5173/", bounds: AREA });
  });

  it("moves the shown tab out of the way while a menu of the panel covers it, and gives the keyboard to the panel", async () => {
    const { host, state, tab } = await panelWithTab();
    host.calls.length = 0;
    const menu = { x: 900, y: 90, width: 200, height: 80, viewportWidth: 1280 };
    await state.cover("menu", menu);
    await state.cover("dialog");
    await state.uncover("dialog");
    expect(host.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["browser_view_action", { tabId: tab.id, action: "blur" }],
      ["browser_view_show", { tabId: tab.id, bounds: AREA, parked: true }],
    ]);
    await state.uncover("menu");
    expect(showCalls(host).at(-1)).toEqual({ tabId: tab.id, url: "https://example.org/start", bounds: AREA });

    // Where the shell draws the front end over its tabs, the tab stays and only its input stops.
    const layered = await panelWithTab();
    layered.host.answer("browser_view_layered", true);
    await layered.state.checkSupport();
    layered.host.calls.length = 0;
    await layered.state.cover("menu", menu);
    await layered.state.uncover("menu");
    expect(layered.host.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["browser_view_action", { tabId: layered.tab.id, action: "blur" }],
      ["browser_view_input", { blocked: true, exclude: [menu] }],
      ["browser_view_input", { blocked: false, exclude: [] }],
    ]);
  });

  it("counts a found text's matches through the page agent, and stands without the count when it cannot", async () => {
    const { host, state, tab } = await panelWithTab();
    host.answer("browser_view_find", true);
    host.answer("browser_view_agent", { installed: true, result: { count: 12, index: 3 } });
    await state.find("needle");
    expect(tab).toMatchObject({ found: true, counted: { count: 12, index: 3 } });
    host.reject("browser_view_agent", "page did not answer");
    await state.find("needle");
    expect(tab).toMatchObject({ found: true, counted: null });
    expect(state.notes.all).toEqual([]);
    host.answer("browser_view_find", false);
    await state.find("absent");
    expect(tab).toMatchObject({ found: false, counted: null });
    expect(host.callsTo("browser_view_agent")).toHaveLength(2);
  });

  it("captures a region of the window's page over a still of the tab, then brings the tab back", async () => {
    const { host, state, tab } = await panelWithTab();
    const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47]);
    host.answer("browser_capture", png);
    host.answer("save_native_file", "region.png");
    host.answer("native_saved_file_folder", "/home/u/Pictures");
    await state.startRegionCapture();
    expect(state.region).toMatchObject({ tabId: tab.id });
    expect(state.region!.picture).toMatch(/^blob:/);
    expect(showCalls(host).at(-1)).toEqual({ tabId: tab.id, bounds: AREA, parked: true });

    const rect = { x: 40, y: 140, width: 300, height: 200, viewportWidth: 1280 };
    await state.captureRegion(rect);
    expect(host.callsTo("browser_capture").map((c) => c.args)).toEqual([{ tabId: tab.id }, { bounds: rect }]);
    expect(host.callsTo("save_native_file")[0].args).toEqual(png);
    expect(state.region).toBeNull();
    expect(state.notes.of("capture")?.text).toBe("Saved as region.png in /home/u/Pictures.");
    expect(showCalls(host).at(-1)).toEqual({ tabId: tab.id, url: "https://example.org/start", bounds: AREA });

    // A failed picture ends the region capture too, with the shell's sentence.
    await state.startRegionCapture();
    host.reject("browser_capture", "nothing to capture");
    await state.captureRegion(rect);
    expect(state.region).toBeNull();
    expect(state.notes.of("capture")).toMatchObject({ text: "nothing to capture", error: true });
  });

  it.each([
    [null, null, ""],
    [false, null, "No matches"],
    [true, null, "Found"],
    [true, { count: 12, index: 3 }, "3 of 12"],
    [true, { count: 12, index: 0 }, "12 matches"],
    [true, { count: 1, index: 0 }, "1 match"],
    [true, { count: 10000, index: 4 }, "more than 9999 matches"],
  ])("says a find step that found %j with the count %j as %j", (found, counted, text) => {
    expect(findStatusText(found, counted)).toBe(text);
  });

  it.each([
    [{ installed: true, result: { count: 2, index: 1 } }, { count: 2, index: 1 }],
    [{ installed: false, result: null }, null],
    [{ installed: true, result: { count: 2, index: 3 } }, null],
    [{ installed: true, result: { count: -1, index: 0 } }, null],
    [{ installed: true, result: { count: "2", index: 1 } }, null],
    ["2", null],
  ])("reads the agent's answer %j as %j", (answer, counted) => {
    expect(readFindCount(answer)).toEqual(counted);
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
    size: null,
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
    fire(finished(tab.id, { name: "report (1).pdf" }));
    expect(state.downloads.list).toMatchObject([{ id: DOWNLOAD_ID, name: "report (1).pdf", size: 2048, missing: false }]);
    expect(host.callsTo("set_renderer_activity").at(-1)?.args).toEqual({ kind: "downloads", active: false });
    expect(JSON.parse(storage!.getItem(DOWNLOADS_KEY)!)).toMatchObject([{ id: DOWNLOAD_ID }]);
    const again = panel(storage);
    expect(again.state.downloads.list.map((r) => r.id)).toEqual([DOWNLOAD_ID]);

    fire(prompt(tab.id, "1".repeat(32)));
    fire({ kind: "downloadCancelled", tabId: tab.id, url: "https://example.org/x", promptId: "1".repeat(32) });
    expect(state.downloads.prompts).toEqual([]);
    expect(state.notes.all.at(-1)?.text).toMatch(/cancelled/);
    fire(
      finished(tab.id, {
        url: "https://example.org/big.iso",
        name: "big.iso",
        size: null,
        success: false,
        downloadId: null,
        marked: null,
        promptId: null,
      }),
    );
    expect(state.notes.of("download")).toMatchObject({ text: "The download of big.iso failed.", error: true });
    expect(state.downloads.list).toHaveLength(1);
  });

  it.each([
    ["save", false, "Downloaded report.pdf to /home/u/Downloads."],
    ["save", true, "Downloaded report.pdf to /home/u/Downloads."],
    ["save-as", false, "Downloaded report.pdf."],
  ] as const)("says where a download answered with %s went (done before the answer: %s), with a way to show it there", async (choice, doneFirst, text) => {
    const { host, state, tab, fire } = await panelWithTab();
    host.answer("browser_download_folder", { path: "/home/u/Downloads", custom: false });
    // A small file can be saved before the answer to the user's choice comes back.
    host.on("browser_download_decide", () => {
      if (doneFirst) fire(finished(tab.id));
      return null;
    });
    fire(prompt(tab.id));
    await state.downloads.decide(PROMPT_ID, choice);
    if (!doneFirst) fire(finished(tab.id));
    const note = state.notes.of("download")!;
    expect(note).toMatchObject({ text, error: false });
    expect(note.actions.map((a) => a.label)).toEqual(["Show in folder"]);
    await note.actions[0].run();
    expect(host.callsTo("browser_download_reveal").map((c) => c.args)).toEqual([{ id: DOWNLOAD_ID }]);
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
