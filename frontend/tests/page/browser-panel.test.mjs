import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { describe, it } from "node:test";
import { crc32, deflateSync } from "node:zlib";
import { newPage, useServerAndBrowser } from "./browser.mjs";

const env = useServerAndBrowser();
const fakeHost = readFileSync(new URL("./fake-host.js", import.meta.url), "utf8");
const contract = readFileSync(new URL("../../src/shell/command-contract.json", import.meta.url), "utf8");

const PROMPT_ID = "0123456789abcdef0123456789abcdef";
const DOWNLOAD_ID = "fedcba9876543210fedcba9876543210";

async function browserPage(extra = {}) {
  const { page, problems } = await newPage(env.browser.context);
  const answers = {
    desktop_preflight: { disposition: "owned_ready", port: 8890 },
    desktop_auth: { access_token: "acc", refresh_token: "ref" },
    browser_view_supported: true,
    browser_download_folder: { path: "/home/user/Downloads", custom: false },
    browser_download_folder_pick: { path: "/home/user/Chosen", custom: true },
    browser_download_exists: [false],
    ...extra,
  };
  await page.addInitScript(`(${fakeHost})(${JSON.stringify(answers)}, ${contract})`);
  await page.addInitScript(() => localStorage.clear());
  await page.goto(env.server.url + "/");
  await page.getByRole("button", { name: "Browser", exact: true }).click();
  await page.waitForSelector(".browser-panel:not([hidden])");
  const calls = (cmd) => page.evaluate((c) => window.__hostCalls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
  const fire = (payload) => page.evaluate((p) => window.__hostFire("vozev-browser", p), payload);
  const areaBounds = () =>
    page.evaluate(() => {
      const r = document.querySelector(".browser-area").getBoundingClientRect();
      const round = Math.round;
      return { x: round(r.left), y: round(r.top), width: round(r.width), height: round(r.height), viewportWidth: document.documentElement.clientWidth };
    });
  const lastShow = async () => (await calls("browser_view_show")).at(-1);
  return { page, problems, calls, fire, areaBounds, lastShow };
}

/** A PNG of one colour, as the bytes the shell's capture answers. */
function solidPng(width, height, [r, g, b]) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, "ascii");
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([Buffer.from(type, "ascii"), data])), 0);
    return Buffer.concat([head, data, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => [r, g, b]).flat())]);
  const pixels = deflateSync(Buffer.concat(Array.from({ length: height }, () => row)));
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return [...Buffer.concat([signature, chunk("IHDR", header), chunk("IDAT", pixels), chunk("IEND", Buffer.alloc(0))])];
}

async function typeAddress(page, text) {
  const field = page.getByLabel("Address");
  await field.fill(text);
  await field.press("Enter");
}

describe("the browser panel", () => {
  it("opens a tab over its page area, follows the window's size, shows the page's title and parks the tab when closed", async () => {
    const { page, problems, fire, areaBounds, lastShow, calls } = await browserPage();
    await typeAddress(page, "example.org/docs");
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "browser_view_show" && c.args.url));
    const shown = await lastShow();
    assert.equal(shown.url, "https://example.org/docs");
    assert.deepEqual(shown.bounds, await areaBounds());
    const tabId = shown.tabId;
    assert.match(tabId, /^[A-Za-z0-9_-]{1,64}$/);

    await fire({ kind: "load", tabId, url: "https://example.org/docs", loading: true });
    await fire({ kind: "title", tabId, title: "Example docs" });
    await fire({ kind: "history", tabId, canGoBack: true, canGoForward: false, icon: null });
    await fire({ kind: "load", tabId, url: "https://example.org/docs/intro", loading: false });
    await page.waitForSelector("role=tab[name='Example docs']");
    assert.equal(await page.getByLabel("Address").inputValue(), "https://example.org/docs/intro");
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByRole("button", { name: "Zoom in" }).click();
    await page.getByRole("button", { name: "Mute" }).click();
    await page.getByRole("button", { name: "Print" }).click();
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "browser_view_print"));
    assert.deepEqual(await calls("browser_view_action"), [
      { tabId, action: "focus" },
      { tabId, action: "back" },
    ]);
    assert.deepEqual(await calls("browser_view_zoom"), [{ tabId, zoom: 1.1 }]);
    assert.deepEqual(await calls("browser_view_mute"), [{ tabId, muted: true }]);

    await page.getByRole("button", { name: "Find" }).click();
    await page.getByLabel("Find in page").fill("intro");
    await page.getByLabel("Find in page").press("Enter");
    await page.waitForSelector("text=No matches");
    assert.deepEqual(await calls("browser_view_find"), [{ tabId, query: "intro", backwards: false }]);
    await page.screenshot({ path: "test-results/browser-panel.png" });

    await page.setViewportSize({ width: 1000, height: 700 });
    await page.waitForFunction((w) => window.__hostCalls.filter((c) => c.cmd === "browser_view_show").at(-1).args.bounds?.viewportWidth === w, 1000);
    assert.deepEqual((await lastShow()).bounds, await areaBounds());

    const before = await areaBounds();
    await page.getByRole("button", { name: "Close browser" }).click();
    await page.waitForFunction(() => window.__hostCalls.filter((c) => c.cmd === "browser_view_show").at(-1).args.parked);
    assert.deepEqual(await lastShow(), { tabId, bounds: before, parked: true });
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("loads what was typed when the Go button sends it, and shows the tab's address again once the field is left", async () => {
    const { page, lastShow } = await browserPage();
    await page.getByLabel("Address").click();
    await page.keyboard.type("example.org/typed");
    await page.getByRole("button", { name: "Go", exact: true }).click();
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "browser_view_show" && c.args.url));
    assert.equal((await lastShow()).url, "https://example.org/typed");

    await page.getByLabel("Address").fill("example.org/abandoned");
    await page.getByRole("button", { name: "Reload" }).focus();
    assert.equal(await page.getByLabel("Address").inputValue(), "https://example.org/typed");
    await page.close();
  });

  it("keeps a click whose press and release have a tab's event between them, and the keyboard's focus", async () => {
    const { page, fire, lastShow } = await browserPage();
    await typeAddress(page, "example.org");
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "browser_view_show" && c.args.url));
    const tabId = (await lastShow()).tabId;
    const box = await page.getByRole("button", { name: "New tab" }).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await fire({ kind: "title", tabId, title: "Example" });
    await page.mouse.up();
    await page.waitForFunction(() => document.querySelectorAll(".browser-tab").length === 2);
    // The title that came meanwhile is drawn once the click is through.
    await page.waitForFunction(() => /Example/.test(document.querySelector(".browser-tab [role=tab]").textContent));

    // A button with the keyboard's focus keeps it while events redraw the panel.
    await page.getByRole("button", { name: "Downloads" }).focus();
    await fire({ kind: "title", tabId, title: "Example again" });
    await page.waitForFunction(() => /Example again/.test(document.querySelector(".browser-tab [role=tab]").textContent));
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Downloads");
    await page.close();
  });

  it("asks before a local page and grants it, and shows the blocked-address message for a refused one", async () => {
    const { page, calls, lastShow } = await browserPage({
      browser_view_navigate: { reject: "only public web addresses open in the browser" },
    });
    await typeAddress(page, "localhost:5173");
    await page.waitForSelector("role=alertdialog[name='Open a local page']");
    assert.deepEqual(await calls("browser_view_show"), []);
    await page.screenshot({ path: "test-results/browser-local-question.png" });
    await page.getByRole("button", { name: "Open local page" }).click();
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "browser_view_show" && c.args.url));
    const tabId = (await lastShow()).tabId;
    assert.deepEqual(await calls("browser_view_grant"), [{ tabId, url: "http://localhost:5173/" }]);
    assert.equal((await lastShow()).url, "http://localhost:5173/");

    await typeAddress(page, "https://printer.lan/");
    await page.waitForSelector(".browser-area .blocked");
    assert.match(await page.textContent(".browser-area"), /does not open addresses of the local network/);
    assert.deepEqual(await lastShow(), { tabId: null });
    await page.screenshot({ path: "test-results/browser-blocked.png" });
    await page.close();
  });

  it("puts a download to the user and lists the kept file with its commands", async () => {
    const { page, fire, calls, lastShow } = await browserPage();
    await typeAddress(page, "example.org");
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "browser_view_show" && c.args.url));
    const tabId = (await lastShow()).tabId;
    const url = "https://example.org/files/report.pdf";
    await fire({ kind: "downloadPrompt", tabId, url, site: "https://example.org/files", name: "report.pdf", id: PROMPT_ID, saveAs: false, size: 2_400_000 });
    const prompt = page.getByRole("alertdialog", { name: "Download report.pdf" });
    await prompt.waitFor();
    assert.match(await prompt.textContent(), /example\.org wants to download report\.pdf \(2\.3 MB\)\./);
    await page.screenshot({ path: "test-results/browser-download-prompt.png" });
    await prompt.getByRole("button", { name: "Save as…" }).click();
    await prompt.waitFor({ state: "detached" });
    assert.deepEqual(await calls("browser_download_decide"), [{ id: PROMPT_ID, allow: true, ask: true }]);
    assert.deepEqual(await calls("set_renderer_activity"), [
      { kind: "downloads", active: true },
    ]);

    await fire({ kind: "download", tabId, url, name: "report.pdf", path: null, size: 52_000, done: true, success: true, downloadId: DOWNLOAD_ID, marked: true, promptId: PROMPT_ID });
    // The note names the file, with a way to show it in its folder.
    const note = page.locator(".browser-notice.note[data-note='download']");
    assert.equal(await note.locator(".note-text").textContent(), "Downloaded report.pdf.");
    await note.getByRole("button", { name: "Show in folder" }).click();
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "browser_download_reveal"));
    assert.deepEqual(await calls("browser_download_reveal"), [{ id: DOWNLOAD_ID }]);
    await page.getByRole("button", { name: "Downloads" }).click();
    const row = page.locator(`.download[data-id='${DOWNLOAD_ID}']`);
    await row.waitFor();
    // The shell answered that the file is gone.
    await page.waitForSelector(`.download[data-id='${DOWNLOAD_ID}'][data-missing]`);
    assert.match(await row.textContent(), /No longer there/);
    assert.deepEqual(await calls("browser_download_exists"), [{ ids: [DOWNLOAD_ID] }]);
    assert.equal(await page.textContent(".download-folder .path"), "/home/user/Downloads");
    await page.getByRole("button", { name: "Change…" }).click();
    await page.waitForSelector("text=Use the Downloads folder");
    assert.equal(await page.textContent(".download-folder .path"), "/home/user/Chosen");
    await page.screenshot({ path: "test-results/browser-downloads.png" });
    await page.getByRole("button", { name: "Remove report.pdf from the list" }).click();
    await row.waitFor({ state: "detached" });
    assert.deepEqual(await calls("browser_download_forget"), [{ ids: [DOWNLOAD_ID] }]);
    assert.deepEqual((await calls("set_renderer_activity")).at(-1), { kind: "downloads", active: false });
    await page.close();
  });

  it("answers a browser's keys while the panel has the keyboard, and says how many matches a search has", async () => {
    const { page, calls, fire, lastShow } = await browserPage({
      browser_view_find: true,
      browser_view_agent: { installed: true, result: { count: 12, index: 3 } },
    });
    await typeAddress(page, "example.org");
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "browser_view_show" && c.args.url));
    const tabId = (await lastShow()).tabId;
    // An opened address gives the keyboard to its page, as a browser does.
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "browser_view_action"));
    assert.deepEqual(await calls("browser_view_action"), [{ tabId, action: "focus" }]);
    await fire({ kind: "history", tabId, canGoBack: true, canGoForward: true, icon: null });

    await page.keyboard.press("Control+f");
    const find = page.getByLabel("Find in page");
    await find.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Find in page");
    await find.fill("needle");
    await find.press("Enter");
    await page.waitForSelector(".browser-find [role=status]:text('3 of 12')");
    const agentCall = (await calls("browser_view_agent"))[0];
    assert.deepEqual(agentCall.command.op, { kind: "findCount", query: "needle" });
    await page.screenshot({ path: "test-results/browser-find.png" });
    await find.press("Escape");
    await page.waitForSelector(".browser-find", { state: "hidden" });
    assert.deepEqual((await calls("browser_view_action")).at(-1), { tabId, action: "focus" });

    await page.keyboard.press("Control+l");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Address");
    await page.keyboard.press("Control+r");
    await page.keyboard.press("Alt+ArrowLeft");
    await page.keyboard.press("Alt+ArrowRight");
    await page.waitForFunction(() => window.__hostCalls.filter((c) => c.cmd === "browser_view_action").length === 5);
    assert.deepEqual((await calls("browser_view_action")).slice(2).map((c) => c.action), ["reload", "back", "forward"]);
    await page.keyboard.press("Control+w");
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "browser_view_close"));
    assert.deepEqual(await calls("browser_view_close"), [{ tabId, forgetLocal: true }]);
    assert.equal(await page.locator(".browser-tab").count(), 0);

    // The agent the panel sends counts what find steps through on a real page.
    const agent = await env.browser.context.newPage();
    await agent.setContent(
      "<p>A needle, another NEEDLE, a nee<b>dle</b> split by markup.</p>" +
        "<p style='display:none'>needle hidden</p><script>/* needle */</script>" +
        "<p>needle    with spaces after: needle  with   spaces</p>",
    );
    const counted = await agent.evaluate((code) => {
      new Function(code)();
      const agent = window[Symbol.for("vozev.agent")];
      const counts = [];
      for (const query of ["needle", "needle with spaces"]) {
        window.getSelection().removeAllRanges();
        window.find(query, false, false, true, false, false, false);
        window.find(query, false, false, true, false, false, false);
        counts.push(agent.run({ kind: "findCount", query }));
      }
      return counts;
    }, agentCall.command.code);
    assert.deepEqual(counted, [
      { count: 5, index: 2 },
      { count: 2, index: 2 },
    ]);
    await agent.close();
    await page.close();
  });

  it("shows a muted tab with an icon its title cannot hide, and gives the address field the free width", async () => {
    const { page, fire, lastShow } = await browserPage();
    await typeAddress(page, "example.org");
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "browser_view_show" && c.args.url));
    const tabId = (await lastShow()).tabId;
    await fire({ kind: "title", tabId, title: "A page whose title is far longer than any tab can show in full, and then some" });
    await page.getByRole("button", { name: "Mute" }).click();
    const icon = page.locator(".browser-tab [role=tab] svg[aria-label='Muted']");
    await icon.waitFor();
    const [iconBox, tabBox] = [await icon.boundingBox(), await page.locator(".browser-tab [role=tab]").boundingBox()];
    assert.ok(iconBox.width > 0 && iconBox.x >= tabBox.x && iconBox.x + iconBox.width <= tabBox.x + tabBox.width);

    // One row: the history buttons, the address and the tools, with nothing left over.
    const row = await page.evaluate(() => {
      const bar = document.querySelector(".browser-bar");
      const box = (e) => e.getBoundingClientRect();
      const style = getComputedStyle(bar);
      const [history, go, tools] = [...bar.children].map(box);
      return {
        oneRow: history.top === go.top && go.top === tools.top,
        left: box(bar).right - parseFloat(style.paddingRight) - tools.right,
        gaps: [go.left - history.right, tools.left - go.right],
        address: box(document.querySelector(".browser-address")).width,
      };
    });
    assert.ok(row.oneRow, JSON.stringify(row));
    assert.ok(Math.abs(row.left) < 1 && row.gaps.every((g) => g < 8), JSON.stringify(row));
    assert.ok(row.address > 300, JSON.stringify(row));
    await page.screenshot({ path: "test-results/browser-muted.png" });
    await page.close();
  });

  it("moves the tab out of the way of its capture menu, and captures a region marked on a still of the tab", async () => {
    const { page, calls, lastShow, areaBounds } = await browserPage({
      browser_capture: solidPng(64, 48, [220, 40, 40]),
      save_native_file: "capture.png",
      native_saved_file_folder: "/home/user/Pictures",
    });
    await typeAddress(page, "example.org");
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "browser_view_show" && c.args.url));
    const tabId = (await lastShow()).tabId;
    const area = await areaBounds();

    await page.getByRole("button", { name: "Capture ▾" }).click();
    await page.getByRole("menu", { name: "Capture" }).waitFor();
    await page.waitForFunction(() => window.__hostCalls.filter((c) => c.cmd === "browser_view_show").at(-1).args.parked);
    assert.deepEqual(await lastShow(), { tabId, bounds: area, parked: true });
    assert.deepEqual((await calls("browser_view_action")).at(-1), { tabId, action: "blur" });
    await page.screenshot({ path: "test-results/browser-capture-menu.png" });
    await page.keyboard.press("Escape");
    await page.getByRole("menu", { name: "Capture" }).waitFor({ state: "hidden" });
    await page.waitForFunction(() => !window.__hostCalls.filter((c) => c.cmd === "browser_view_show").at(-1).args.parked);

    await page.getByRole("button", { name: "Capture ▾" }).click();
    await page.getByRole("menuitem", { name: "Capture a region…" }).click();
    await page.waitForSelector(".browser-region img");
    assert.deepEqual(await calls("browser_capture"), [{ tabId }]);
    assert.equal((await lastShow()).parked, true);
    await page.screenshot({ path: "test-results/browser-capture-region.png" });
    await page.mouse.move(area.x + 40, area.y + 60);
    await page.mouse.down();
    await page.mouse.move(area.x + 140, area.y + 110, { steps: 4 });
    await page.mouse.move(area.x + 240, area.y + 160, { steps: 4 });
    await page.mouse.up();
    await page.waitForSelector(".browser-notice.note[data-note='capture']");
    assert.deepEqual((await calls("browser_capture")).at(-1), {
      bounds: { x: area.x + 40, y: area.y + 60, width: 200, height: 100, viewportWidth: area.viewportWidth },
    });
    assert.equal(
      await page.textContent(".browser-notice.note[data-note='capture'] .note-text"),
      "Saved as capture.png in /home/user/Pictures.",
    );
    assert.equal(await page.locator(".browser-region").count(), 0);
    // The note's row moved the page area down: the tab is back in it.
    await page.waitForFunction(() => !window.__hostCalls.filter((c) => c.cmd === "browser_view_show").at(-1).args.parked);
    assert.deepEqual(await lastShow(), { tabId, url: "https://example.org/", bounds: await areaBounds() });
    await page.close();
  });

  it("keeps a page whose frame was refused, refuses Vozev's own address at once, and asks again after clearing data", async () => {
    const { page, fire, calls, lastShow, areaBounds } = await browserPage();
    await typeAddress(page, "localhost:5173");
    await page.getByRole("button", { name: "Open local page" }).click();
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "browser_view_show" && c.args.url));
    const shown = await lastShow();
    await fire({ kind: "load", tabId: shown.tabId, url: "http://localhost:5173/", loading: false });
    await fire({ kind: "refused", tabId: shown.tabId, url: "http://127.0.0.1:5174/frame" });
    await page.waitForSelector(".browser-notice.note[data-note='refused']");
    assert.equal(await page.locator(".browser-area .blocked").count(), 0);
    // Still shown, where the note's row left the page area.
    assert.deepEqual(await lastShow(), { ...shown, bounds: await areaBounds() });
    assert.equal(await page.getByRole("button", { name: "Reload" }).isEnabled(), true);
    await page.screenshot({ path: "test-results/browser-refused-frame.png" });

    await page.getByRole("button", { name: "Clear browsing data" }).click();
    const question = page.getByRole("alertdialog", { name: "Open a local page" });
    await question.waitFor();
    assert.match(await question.textContent(), /Clearing the browsing data also took back the permission to open http:\/\/localhost:5173/);
    assert.equal(await page.locator(".browser-area .blocked").count(), 0);
    await page.screenshot({ path: "test-results/browser-cleared-local.png" });
    await question.getByRole("button", { name: "Open local page" }).click();
    await page.waitForFunction(() => window.__hostCalls.filter((c) => c.cmd === "browser_view_grant").length === 2);

    // The backend's own port: refused in the tab at once, never put to the user.
    await page.getByRole("button", { name: "New tab" }).click();
    await typeAddress(page, "localhost:8890");
    await page.waitForSelector(".browser-area .blocked");
    assert.match(await page.textContent(".browser-area .blocked"), /belongs to Vozev's own services/);
    assert.equal(await question.count(), 0);
    assert.equal((await calls("browser_view_grant")).length, 2);
    // A blank or blocked tab has neither of its history buttons drawn enabled.
    assert.deepEqual(
      await page.evaluate(() => ["Back", "Forward", "Reload"].map((n) => document.querySelector(`[aria-label='${n}']`).disabled)),
      [true, true, true],
    );
    await page.close();
  });

  it("ends the loading of a tab whose load ended without a page, and says so instead of a blank page", async () => {
    const { page, fire, lastShow, calls } = await browserPage();
    const tabText = () => page.textContent(".browser-tab[data-active] [role=tab]");
    const pageTools = () =>
      page.evaluate(() =>
        [
          ...["Back", "Forward", "Reload", "Zoom out", "Reset zoom", "Zoom in"].map((n) => document.querySelector(`[aria-label='${n}']`)),
          ...[...document.querySelectorAll(".browser-tools button")].filter((b) => /^(Find|Print|Capture ▾)$/.test(b.textContent)),
        ].map((b) => b.disabled),
      );

    // A typed address that is a file: the shell ends the load on the blank page, then offers the file.
    await typeAddress(page, "example.org/report.pdf");
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "browser_view_show" && c.args.url));
    const tabId = (await lastShow()).tabId;
    assert.match(await tabText(), /^⟳ /);
    await fire({ kind: "load", tabId, url: "about:blank", loading: false });
    await page.waitForSelector(".browser-area .pageless");
    await fire({ kind: "downloadPrompt", tabId, url: "https://example.org/report.pdf", site: "", name: "report.pdf", id: PROMPT_ID, saveAs: false, size: null });
    await page.waitForSelector(".browser-area .pageless:text('is a file to download')");
    assert.equal(
      await page.textContent(".browser-area"),
      "https://example.org/report.pdf is a file to download (report.pdf), not a page: see Downloads.",
    );
    assert.equal(await tabText(), "example.org");
    assert.equal(await page.getByLabel("Address").inputValue(), "https://example.org/report.pdf");
    assert.deepEqual(await pageTools(), Array(9).fill(true));
    // The blank view is out of the way of the sentence.
    assert.deepEqual(await lastShow(), { tabId: null });
    await page.screenshot({ path: "test-results/browser-pageless-file.png" });

    // An address that answered with nothing, in a new tab.
    await page.getByRole("button", { name: "New tab" }).click();
    await typeAddress(page, "example.org/empty");
    await page.waitForFunction(() => window.__hostCalls.filter((c) => c.cmd === "browser_view_show" && c.args.url).length === 2);
    const emptyId = (await lastShow()).tabId;
    await fire({ kind: "load", tabId: emptyId, url: "about:blank", loading: false });
    await page.waitForSelector(".browser-area .pageless");
    assert.equal(await page.textContent(".browser-area"), "https://example.org/empty sent no page to show. Type another address above.");
    await page.waitForFunction(() => window.__hostCalls.filter((c) => c.cmd === "browser_view_show").at(-1).args.tabId === null);
    assert.equal(await tabText(), "example.org");
    assert.deepEqual(await pageTools(), Array(9).fill(true));

    // Another address in that tab brings its view back, and the page's tools with its page.
    await typeAddress(page, "example.org/page");
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "browser_view_navigate"));
    assert.deepEqual(await calls("browser_view_navigate"), [{ tabId: emptyId, url: "https://example.org/page" }]);
    await fire({ kind: "load", tabId: emptyId, url: "https://example.org/page", loading: true });
    await fire({ kind: "load", tabId: emptyId, url: "https://example.org/page", loading: false });
    await page.waitForFunction(() => !document.querySelector(".browser-area .pageless"));
    assert.equal((await lastShow()).tabId, emptyId);
    assert.deepEqual((await pageTools()).slice(2), Array(7).fill(false));
    await page.close();
  });

  it("closes the view of a tab closed while the shell was still making it, once the shell answers", async () => {
    const { page, fire, calls, lastShow } = await browserPage({
      browser_view_show: { byArg: "url", answers: { "https://example.org/held": { hold: true } }, otherwise: null },
      browser_view_open_background: { hold: true },
    });
    await typeAddress(page, "example.org");
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "browser_view_show" && c.args.url));
    const opener = (await lastShow()).tabId;

    // A page's new tab, loading out of sight, closed before its view is there.
    await fire({ kind: "newTab", tabId: opener, url: "https://files.example/report.pdf" });
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "browser_view_open_background"));
    const background = (await calls("browser_view_open_background"))[0].tabId;
    await page.getByRole("button", { name: "Close files.example" }).click();
    await page.waitForFunction(() => document.querySelectorAll(".browser-tab").length === 1);
    assert.deepEqual(await calls("browser_view_close"), []);
    assert.equal(await page.evaluate(() => window.__hostRelease("browser_view_open_background")), 1);
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "browser_view_close"));
    assert.deepEqual(await calls("browser_view_close"), [{ tabId: background, forgetLocal: true }]);

    // A typed address whose tab is closed while its first view is made.
    await page.getByRole("button", { name: "New tab" }).click();
    await typeAddress(page, "example.org/held");
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "browser_view_show" && c.args.url === "https://example.org/held"));
    const held = (await lastShow()).tabId;
    await page.click(".browser-tab[data-active] button.close");
    await page.waitForFunction(() => document.querySelectorAll(".browser-tab").length === 1);
    assert.equal((await calls("browser_view_close")).length, 1);
    assert.equal(await page.evaluate(() => window.__hostRelease("browser_view_show")), 1);
    await page.waitForFunction(() => window.__hostCalls.filter((c) => c.cmd === "browser_view_close").length === 2);
    assert.deepEqual((await calls("browser_view_close")).at(-1), { tabId: held, forgetLocal: true });
    // The tab left open is shown again, and no other tab is.
    await page.waitForFunction((id) => window.__hostCalls.filter((c) => c.cmd === "browser_view_show").at(-1).args.tabId === id, opener);
    await page.close();
  });
});
