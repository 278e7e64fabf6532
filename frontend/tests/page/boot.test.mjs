import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { newPage, useServerAndBrowser } from "./browser.mjs";

const env = useServerAndBrowser();

const root = (page, fn) => page.evaluate(fn);

describe("entry page under the shell's policy", () => {
  it("runs every boot script and the application without a policy violation", async () => {
    const { page, problems } = await newPage(env.browser.context);
    await page.goto(env.server.url + "/");
    await page.waitForSelector("main.backend");
    const state = await root(page, () => ({
      mq360: document.documentElement.hasAttribute("data-mq-min-width-360px"),
      mq2560: document.documentElement.hasAttribute("data-mq-min-width-2560px"),
      max1023: document.documentElement.hasAttribute("data-mq-max-width-1023px"),
      devicePx: document.documentElement.style.getPropertyValue("--device-px"),
      scripts: [...document.scripts].map((s) => new URL(s.src).pathname),
      preloads: document.querySelectorAll('link[rel="modulepreload"][href*="app-screen"]').length,
    }));
    assert.deepEqual(problems, []);
    assert.equal(state.mq360, true);
    assert.equal(state.mq2560, false);
    assert.equal(state.max1023, false);
    assert.equal(state.devicePx, "1px");
    assert.match(state.scripts[0], /^\/assets\/viewport-media-[\w-]{8}\.js$/);
    assert.deepEqual(state.scripts.slice(1, 4), ["/crypto-boot.js", "/theme-boot.js", "/reload-snapshot.js"]);
    assert.match(state.scripts[4], /^\/assets\/chat-preload-[\w-]{8}\.js$/);
    assert.match(state.scripts[5], /^\/assets\/index-[\w-]{8}\.js$/);
    // No access token on "/": nothing to preload.
    assert.equal(state.preloads, 0);

    await page.setViewportSize({ width: 800, height: 600 });
    await page.waitForFunction(() => document.documentElement.hasAttribute("data-mq-max-width-1023px"));
    await page.close();
  });

  it("refuses an inline script that has no listed hash", async () => {
    const { page, problems } = await newPage(env.browser.context);
    await page.goto(env.server.url + "/");
    await page.waitForSelector("main.backend");
    const ran = await page.evaluate(() => {
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true;";
      document.head.append(s);
      return window.__inlineRan === true;
    });
    assert.equal(ran, false);
    assert.ok(problems.some((p) => /Content Security Policy/.test(p)), "a violation was reported");
    await page.close();
  });

  it("installs a random UUID function where the engine lacks one", async () => {
    const { page } = await newPage(env.browser.context);
    await page.addInitScript(() => {
      delete Crypto.prototype.randomUUID;
    });
    await page.goto(env.server.url + "/");
    const ids = await page.evaluate(() => [crypto.randomUUID(), crypto.randomUUID()]);
    for (const id of ids) assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.notEqual(ids[0], ids[1]);
    await page.close();
  });

  it("preloads the main screen for a signed-in first screen", async () => {
    const { page } = await newPage(env.browser.context);
    await page.addInitScript(() => localStorage.setItem("vozev_auth_token", "t"));
    await page.goto(env.server.url + "/");
    const preloads = await page.evaluate(
      () => document.querySelectorAll('link[rel="modulepreload"][href*="app-screen"]').length,
    );
    assert.equal(preloads, 1);
    await page.evaluate(() => localStorage.clear());
    await page.close();
  });
});

describe("theme before the first paint", () => {
  const cases = [
    { name: "blocked storage gives the system theme and no palette", blocked: true, expect: { dark: false, palette: null, scheme: "light" } },
    { name: "an unknown palette sets no palette attribute", storage: { palette: "sepia" }, expect: { dark: false, palette: null, scheme: "light" } },
    { name: "a known palette and the dark theme", storage: { palette: "matcha", theme: "dark" }, expect: { dark: true, palette: "matcha", scheme: "dark" } },
    { name: "the system theme follows a dark system", storage: {}, scheme: "dark", expect: { dark: true, palette: null, scheme: "dark" } },
    { name: "light wins over a dark system", storage: { theme: "light" }, scheme: "dark", expect: { dark: false, palette: null, scheme: "light" } },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const { page, problems } = await newPage(env.browser.context);
      if (c.scheme) await page.emulateMedia({ colorScheme: c.scheme });
      if (c.blocked) {
        await page.addInitScript(() => {
          Object.defineProperty(window, "localStorage", {
            get() {
              throw new DOMException("Access is denied for this document.", "SecurityError");
            },
          });
        });
      } else {
        await page.addInitScript((values) => {
          localStorage.clear();
          for (const [k, v] of Object.entries(values)) localStorage.setItem(k, v);
        }, c.storage);
      }
      await page.goto(env.server.url + "/");
      const got = await page.evaluate(() => ({
        dark: document.documentElement.classList.contains("dark"),
        light: document.documentElement.classList.contains("light"),
        palette: document.documentElement.getAttribute("data-palette"),
        scheme: document.documentElement.style.colorScheme,
      }));
      assert.deepEqual(got, { ...c.expect, light: !c.expect.dark });
      // A blocked storage must not break the page either.
      await page.waitForSelector("main");
      assert.deepEqual(problems.filter((p) => !/SecurityError|Access is denied/.test(p)), []);
      await page.close();
    });
  }
});
