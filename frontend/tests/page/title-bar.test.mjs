import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { describe, it } from "node:test";
import { newPage, useServerAndBrowser } from "./browser.mjs";

const env = useServerAndBrowser();
const fakeHost = readFileSync(new URL("./fake-host.js", import.meta.url), "utf8");
const contract = readFileSync(new URL("../../src/shell/command-contract.json", import.meta.url), "utf8");

const SETUP = {
  desktop_preflight: { disposition: "not_installed" },
  studio_install_location: { path: "/home/user/.brix-bot/studio", is_default: true, can_change: true },
  "plugin:window|title": "BRIX Bot",
};

async function shellPage(answers, scheme = "light") {
  const { page, problems } = await newPage(env.browser.context);
  await page.emulateMedia({ colorScheme: scheme });
  await page.addInitScript(`(${fakeHost})(${JSON.stringify(answers)}, ${contract})`);
  await page.addInitScript(() => localStorage.clear());
  await page.goto(env.server.url + "/");
  await page.waitForSelector("header.title-bar");
  const windowCalls = async () =>
    (await page.evaluate(() => window.__hostCalls)).filter((c) => c.cmd.startsWith("plugin:window|"));
  return { page, problems, windowCalls };
}

/** Whether the title bar is what a click at its middle reaches (nothing of a screen covers it). */
function barOnTop(page) {
  return page.evaluate(() => {
    const bar = document.querySelector("header.title-bar").getBoundingClientRect();
    const hit = document.elementFromPoint(bar.left + bar.width / 2, bar.top + bar.height / 2);
    return bar.top === 0 && bar.width === window.innerWidth && !!hit?.closest("header.title-bar");
  });
}

describe("the window's title bar", () => {
  it("names the window and sends each of its buttons' window commands", async () => {
    const { page, problems, windowCalls } = await shellPage(SETUP);
    await page.waitForSelector("main.setup");
    assert.equal(await page.textContent(".title-bar-title"), "BRIX Bot");
    assert.ok(await barOnTop(page));
    const before = (await windowCalls()).length;
    for (const name of ["Minimise", "Maximise", "Close"]) {
      await page.getByRole("button", { name, exact: true }).click();
    }
    const sent = (await windowCalls()).slice(before);
    assert.deepEqual(
      sent.map((c) => [c.cmd, c.args]),
      [
        ["plugin:window|minimize", { label: "main" }],
        ["plugin:window|toggle_maximize", { label: "main" }],
        ["plugin:window|close", { label: "main" }],
      ],
    );
    assert.deepEqual(problems, []);
    await page.screenshot({ path: "test-results/title-bar-light.png", clip: { x: 0, y: 0, width: 1280, height: 120 } });
    await page.close();
  });

  it("moves the window once the pointer travels with the button held, and maximises on a double-click", async () => {
    const { page, windowCalls } = await shellPage(SETUP);
    const bar = await page.locator(".title-bar-drag").boundingBox();
    const at = { x: bar.x + 40, y: bar.y + bar.height / 2 };
    const sentSince = async (count) => (await windowCalls()).slice(count).map((c) => c.cmd);

    // A click, and a press released where it began, move nothing.
    let count = (await windowCalls()).length;
    await page.mouse.click(at.x, at.y);
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    await page.mouse.move(at.x + 2, at.y + 1);
    await page.mouse.up();
    assert.deepEqual(await sentSince(count), []);

    // A drag hands the window to the desktop once, however far it goes.
    count = (await windowCalls()).length;
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    await page.mouse.move(at.x + 30, at.y + 20, { steps: 5 });
    await page.mouse.up();
    assert.deepEqual(await sentSince(count), ["plugin:window|start_dragging"]);

    count = (await windowCalls()).length;
    await page.mouse.dblclick(at.x, at.y);
    assert.deepEqual(await sentSince(count), ["plugin:window|toggle_maximize"]);
    await page.close();
  });

  it("starts the desktop's resize from each edge and corner", async () => {
    const { page, windowCalls } = await shellPage(SETUP);
    const { width, height } = page.viewportSize();
    const points = {
      North: [width / 2, 1],
      South: [width / 2, height - 2],
      West: [1, height / 2],
      East: [width - 2, height / 2],
      NorthWest: [1, 1],
      NorthEast: [width - 2, 1],
      SouthWest: [1, height - 2],
      SouthEast: [width - 2, height - 2],
    };
    for (const [direction, [x, y]] of Object.entries(points)) {
      const count = (await windowCalls()).length;
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.up();
      const sent = (await windowCalls()).slice(count);
      assert.deepEqual(sent, [{ cmd: "plugin:window|start_resize_dragging", args: { label: "main", value: direction } }], direction);
    }
    await page.close();
  });

  it("offers Restore and no resize edges while the window is maximised", async () => {
    const { page, windowCalls } = await shellPage({ ...SETUP, "plugin:window|is_maximized": true });
    await page.getByRole("button", { name: "Restore", exact: true }).waitFor();
    assert.equal(await page.locator(".window-edge").first().isVisible(), false);
    await page.getByRole("button", { name: "Restore", exact: true }).click();
    assert.equal((await windowCalls()).at(-1).cmd, "plugin:window|toggle_maximize");
    await page.close();
  });

  it("stays above the application screen, the browser panel, the sign-in screen and a failed load", async () => {
    const running = {
      desktop_preflight: { disposition: "managed_ready" },
      desktop_auth: { access_token: "acc", refresh_token: "ref" },
      was_launched_hidden: false,
      browser_view_supported: true,
    };
    const fire = (page, event, payload) => page.evaluate(([e, p]) => window.__hostFire(e, p), [event, payload]);

    let { page } = await shellPage(running);
    await page.waitForFunction(() => window.__hostListening("server-port"));
    await fire(page, "server-port", 8891);
    await page.waitForFunction(() => document.querySelector("main .status")?.textContent === "Running");
    assert.ok(await barOnTop(page), "application screen");
    await page.getByRole("button", { name: "Browser", exact: true }).click();
    await page.waitForSelector(".browser-panel:not([hidden])");
    assert.ok(await barOnTop(page), "browser panel");
    const panelTop = await page.evaluate(() => document.querySelector(".browser-panel").getBoundingClientRect().top);
    assert.equal(panelTop, await page.evaluate(() => document.querySelector("header.title-bar").offsetHeight));
    await page.close();

    ({ page } = await shellPage({ ...running, desktop_auth: { signed_out: true } }));
    await page.waitForFunction(() => window.__hostListening("server-port"));
    await fire(page, "server-port", 8891);
    await page.waitForSelector("main.signed-out");
    assert.ok(await barOnTop(page), "signed-out screen");
    await page.close();

    const failing = await newPage(env.browser.context);
    page = failing.page;
    await page.addInitScript(`(${fakeHost})(${JSON.stringify(running)}, ${contract})`);
    await page.route(/app-screen/, (route) => route.abort());
    await page.goto(env.server.url + "/");
    await page.waitForFunction(() => window.__hostListening("server-port"));
    await fire(page, "server-port", 8891);
    await page.waitForSelector("main.load-failed");
    assert.ok(await barOnTop(page), "failed load");
    await page.close();
  });

  it("scrolls a screen taller than the window below the bar, never the whole page beside it", async () => {
    const { page } = await shellPage(SETUP);
    await page.waitForSelector("main.setup");
    await page.setViewportSize({ width: 760, height: 220 });
    const layout = () =>
      page.evaluate(() => {
        const root = document.getElementById("root");
        const doc = document.scrollingElement;
        const bar = document.querySelector("header.title-bar").getBoundingClientRect();
        const close = document.querySelector(".title-bar-button.close").getBoundingClientRect();
        const hit = document.elementFromPoint(close.left + close.width / 2, close.top + close.height / 2);
        return {
          documentScrolls: doc.scrollHeight > doc.clientHeight || doc.scrollTop !== 0,
          screenTop: root.getBoundingClientRect().top,
          screenOverflows: root.scrollHeight > root.clientHeight,
          screenScrolled: root.scrollTop,
          barTop: bar.top,
          barHeight: bar.height,
          closeHit: !!hit?.closest(".title-bar-button.close"),
        };
      });
    let seen = await layout();
    assert.equal(seen.screenOverflows, true, "the set-up screen must be taller than this window");
    assert.equal(seen.documentScrolls, false);
    assert.equal(seen.screenTop, seen.barHeight);
    assert.equal(seen.closeHit, true);

    // The wheel over the screen scrolls it under the bar, which stays where it is.
    await page.mouse.move(380, 160);
    await page.mouse.wheel(0, 400);
    await page.waitForFunction(() => document.getElementById("root").scrollTop > 0);
    seen = await layout();
    assert.equal(seen.documentScrolls, false);
    assert.equal(seen.barTop, 0);
    assert.equal(seen.closeHit, true);
    await page.close();
  });

  it("takes the desktop's light or dark theme, also when it changes while the window is open", async () => {
    const background = (page) =>
      page.evaluate(() => getComputedStyle(document.querySelector("header.title-bar")).backgroundColor);
    const { page } = await shellPage(SETUP, "dark");
    assert.equal(await background(page), "rgb(48, 48, 48)");
    await page.screenshot({ path: "test-results/title-bar-dark.png", clip: { x: 0, y: 0, width: 1280, height: 120 } });
    await page.emulateMedia({ colorScheme: "light" });
    await page.waitForFunction(() => !document.documentElement.classList.contains("dark"));
    assert.equal(await background(page), "rgb(235, 235, 235)");
    // A theme chosen in the page itself stays when the desktop's changes: by the time a listener
    // added after the page's own hears of the change, the page has let it pass.
    await page.evaluate(() => {
      localStorage.setItem("theme", "light");
      window.__schemeChanges = 0;
      matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => window.__schemeChanges++);
    });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForFunction(() => window.__schemeChanges > 0);
    assert.equal(await background(page), "rgb(235, 235, 235)");
    await page.close();
  });

  it("is not drawn in a plain browser, where the browser's own frame serves", async () => {
    const { page } = await newPage(env.browser.context);
    await page.goto(env.server.url + "/");
    await page.waitForSelector("main");
    assert.equal(await page.$("header.title-bar"), null);
    await page.close();
  });
});
