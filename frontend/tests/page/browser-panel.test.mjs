import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { describe, it } from "node:test";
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
    assert.deepEqual(await calls("browser_view_action"), [{ tabId, action: "back" }]);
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
    assert.match(await page.textContent(".browser-area"), /This address is blocked here/);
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
    await fire({ kind: "downloadPrompt", tabId, url, site: "https://example.org/files", name: "report.pdf", id: PROMPT_ID, saveAs: false });
    const prompt = page.getByRole("alertdialog", { name: "Download report.pdf" });
    await prompt.waitFor();
    assert.match(await prompt.textContent(), /example\.org wants to download report\.pdf/);
    await page.screenshot({ path: "test-results/browser-download-prompt.png" });
    await prompt.getByRole("button", { name: "Save as…" }).click();
    await prompt.waitFor({ state: "detached" });
    assert.deepEqual(await calls("browser_download_decide"), [{ id: PROMPT_ID, allow: true, ask: true }]);
    assert.deepEqual(await calls("set_renderer_activity"), [
      { kind: "downloads", active: true },
    ]);

    await fire({ kind: "download", tabId, url, name: "report.pdf", path: null, size: 52_000, done: true, success: true, downloadId: DOWNLOAD_ID, marked: true, promptId: PROMPT_ID });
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
});
