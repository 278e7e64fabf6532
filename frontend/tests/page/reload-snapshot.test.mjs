import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { newPage, useServerAndBrowser } from "./browser.mjs";

const KEY = "vozev.reload-snapshot.v1";
const env = useServerAndBrowser();

/**
 * A page whose application module is held back until release() is called, so the moment between
 * the boot scripts and the application's "shell ready" can be observed. The snapshot that was
 * stored before each load is copied to window.__storedSnapshot before the boot scripts read it;
 * window.__overlay records whether the copy was put up and taken down again, so a test waits for
 * that rather than for a clock. The boot script's own long timer (its fail-open removal) is held
 * as well: with the application and that timer held, only the event under test can remove the copy.
 */
async function heldPage() {
  const { page, problems } = await newPage(env.browser.context);
  const held = [];
  let hold = false;
  await page.route(/\/assets\/index-[\w-]+\.js$/, async (route) => {
    if (hold) await new Promise((r) => held.push(r));
    // A request held across a reload went away with its page; there is nothing left to continue.
    await route.continue().catch(() => {});
  });
  await page.addInitScript((key) => {
    window.__storedSnapshot = sessionStorage.getItem(key);
    const overlay = (window.__overlay = { shown: false, removed: false, heldTimers: 0 });
    const isCopy = (n) => n.nodeType === 1 && n.classList.contains("reload-snapshot");
    new MutationObserver((records) => {
      for (const r of records) {
        if ([...r.addedNodes].some(isCopy)) overlay.shown = true;
        if ([...r.removedNodes].some(isCopy)) overlay.removed = true;
      }
    }).observe(document, { childList: true, subtree: true });
    const plainSetTimeout = window.setTimeout;
    window.setTimeout = function (fn, delay, ...rest) {
      const script = document.currentScript;
      if (script && /\/reload-snapshot\.js$/.test(script.src) && delay >= 1000) {
        overlay.heldTimers++;
        return 0;
      }
      return plainSetTimeout.call(window, fn, delay, ...rest);
    };
  }, KEY);
  return {
    page,
    problems,
    holdNextLoad: () => (hold = true),
    release: () => {
      hold = false;
      for (const r of held.splice(0)) r();
    },
  };
}

async function fillForm(page) {
  await page.evaluate(() => {
    const main = document.querySelector("main");
    main.insertAdjacentHTML(
      "beforeend",
      `<form id="form">
         <input id="user" value="" placeholder="User name">
         <input id="secret" type="password" title="Secret title hint" placeholder="Secret placeholder hint" aria-label="Secret label hint">
         <input id="otp" autocomplete="one-time-code" placeholder="Code placeholder hint">
         <textarea id="note"></textarea>
         <a id="link" href="https://files.test/x?token=abc123" onclick="alert(1)">x</a>
       </form>`,
    );
  });
  await page.fill("#user", "visible-user-name");
  await page.fill("#secret", "hunter2-password-value");
  await page.fill("#otp", "424242");
  await page.fill("#note", "a visible note");
}

describe("reload snapshot", () => {
  it("shows the overlay after a reload until the application is ready, and scrubs secrets", async () => {
    const t = await heldPage();
    const { page } = t;
    await page.goto(env.server.url + "/");
    await page.waitForSelector("main.backend");
    await fillForm(page);

    t.holdNextLoad();
    await page.reload({ waitUntil: "commit" });
    // The copy goes up while the head is parsed; #root exists once the parser is through.
    await page.waitForFunction(() => document.querySelector(".reload-snapshot") && document.readyState !== "loading");
    const during = await page.evaluate(() => ({
      rootChildren: document.getElementById("root").childElementCount,
      inert: document.querySelector(".reload-snapshot").inert,
      hidden: document.querySelector(".reload-snapshot").getAttribute("aria-hidden"),
      left: sessionStorage.getItem("vozev.reload-snapshot.v1"),
    }));
    assert.equal(during.rootChildren, 0, "the application has not drawn yet");
    assert.equal(during.inert, true);
    assert.equal(during.hidden, "true");
    assert.equal(during.left, null, "the snapshot is taken out of storage at once");

    const raw = await page.evaluate(() => window.__storedSnapshot);
    assert.ok(raw, "a snapshot was stored on reload");
    const snap = JSON.parse(raw);
    assert.equal(snap.path, "/");
    assert.ok(snap.styles.length > 0);
    assert.match(snap.html, /visible-user-name/);
    assert.match(snap.html, /a visible note/);
    for (const secret of ["hunter2-password-value", "Secret title hint", "Secret placeholder hint", "Secret label hint", "424242", "Code placeholder hint", "token=abc123", "onclick"]) {
      assert.ok(!raw.includes(secret), `"${secret}" must not reach session storage`);
    }

    t.release();
    await page.waitForSelector("main.backend");
    await page.waitForSelector(".reload-snapshot", { state: "detached" });
    assert.equal(
      await page.evaluate(() => window.__overlay.heldTimers),
      1,
      "the fail-open timer was held, so the ready event removed the copy",
    );
    await page.close();
  });

  it("discards a snapshot from another path, an old one, and one left by a plain navigation", async () => {
    const t = await heldPage();
    const { page } = t;
    await page.goto(env.server.url + "/");
    await page.waitForSelector("main.backend");
    const snapshot = (overrides) =>
      JSON.stringify({
        createdAt: Date.now(),
        path: "/",
        html: "<p>copy</p>",
        styles: [],
        inlineStyles: ["p{color:red}"],
        rootClass: "light",
        ...overrides,
      });
    for (const [why, value, how] of [
      ["another path", snapshot({ path: "/chat/other" }), "reload"],
      ["another query", snapshot({ path: "/?tab=1" }), "reload"],
      ["older than 10 s", snapshot({ createdAt: Date.now() - 11_000 }), "reload"],
      ["a plain navigation", snapshot({}), "goto"],
    ]) {
      // Written as the page goes away, after the page's own snapshot, so it reaches the next load.
      await page.evaluate(([k, v]) => {
        window.addEventListener("pagehide", () => sessionStorage.setItem(k, v));
      }, [KEY, value]);
      t.holdNextLoad();
      if (how === "reload") await page.reload({ waitUntil: "commit" });
      else await page.goto(env.server.url + "/", { waitUntil: "commit" });
      await page.waitForFunction(() => document.readyState !== "loading");
      const state = await page.evaluate((k) => ({
        overlay: !!document.querySelector(".reload-snapshot"),
        stored: sessionStorage.getItem(k),
        seen: window.__storedSnapshot,
      }), KEY);
      t.release();
      assert.equal(state.seen !== null, true, `${why}: the test snapshot reached the load`);
      assert.equal(state.overlay, false, `${why}: no overlay`);
      assert.equal(state.stored, null, `${why}: removed from storage`);
      await page.waitForSelector("main.backend");
    }
    await page.close();
  });

  it("shows the same copy again with a fresh time stamp when reloaded twice before ready", async () => {
    const t = await heldPage();
    const { page } = t;
    await page.goto(env.server.url + "/");
    await page.waitForSelector("main.backend");
    t.holdNextLoad();
    await page.reload({ waitUntil: "commit" });
    await page.waitForSelector(".reload-snapshot", { state: "attached" });
    const first = JSON.parse(await page.evaluate(() => window.__storedSnapshot));
    await page.waitForTimeout(20);
    // Still held, so the application is not ready when the second reload starts.
    await page.reload({ waitUntil: "commit" });
    await page.waitForSelector(".reload-snapshot", { state: "attached" });
    const second = JSON.parse(await page.evaluate(() => window.__storedSnapshot));
    assert.equal(second.html, first.html);
    assert.ok(second.createdAt > first.createdAt);
    t.release();
    await page.waitForSelector(".reload-snapshot", { state: "detached" });
    assert.equal(await page.evaluate(() => window.__overlay.heldTimers), 1);
    await page.close();
  });

  it("removes the overlay when a style sheet of the copy fails to load", async () => {
    const t = await heldPage();
    const { page } = t;
    // The shell answers unknown paths with the entry page, which Chromium still counts as a
    // loaded sheet; a failed request stands for a sheet that cannot be had.
    await page.route(/index-00000000\.css$/, (route) => route.abort());
    await page.goto(env.server.url + "/");
    await page.waitForSelector("main.backend");
    await page.evaluate((k) => {
      window.addEventListener("pagehide", () =>
        sessionStorage.setItem(k, JSON.stringify({
          createdAt: Date.now(),
          path: "/",
          html: "<p>copy</p>",
          styles: [location.origin + "/assets/index-00000000.css"],
          rootClass: "light",
        })),
      );
    }, KEY);
    t.holdNextLoad();
    await page.reload({ waitUntil: "commit" });
    // The copy must have gone up and come down again; an absent copy before the boot script has
    // run proves nothing.
    await page.waitForFunction(() => window.__overlay.removed && document.readyState !== "loading");
    const after = await page.evaluate(() => ({
      seen: window.__storedSnapshot,
      shown: window.__overlay.shown,
      heldTimers: window.__overlay.heldTimers,
      rootChildren: document.getElementById("root").childElementCount,
    }));
    assert.match(after.seen, /index-00000000\.css/, "the test's copy reached the load");
    assert.equal(after.shown, true);
    // The application and the fail-open timer are held back, so only the load error can have removed it.
    assert.equal(after.heldTimers, 1);
    assert.equal(after.rootChildren, 0);
    t.release();
    await page.close();
  });

  const storesNothing = [
    ["after an account switch", () => localStorage.setItem("vozev.browser-account.v1", "someone-else")],
    ["for a page marked private", () => document.documentElement.setAttribute("data-reload-snapshot-private", "")],
    ["when the markup exceeds 3,145,728 characters", () => {
      const p = document.createElement("p");
      p.textContent = "x".repeat(3 * 1024 * 1024 + 1);
      document.querySelector("main").append(p);
    }],
  ];
  for (const [why, prepare] of storesNothing) {
    it(`stores nothing ${why}`, async () => {
      const t = await heldPage();
      const { page } = t;
      await page.goto(env.server.url + "/");
      await page.waitForSelector("main.backend");
      await page.evaluate(prepare);
      await page.reload();
      assert.equal(await page.evaluate(() => window.__storedSnapshot), null);
      await page.evaluate(() => localStorage.clear());
      await page.close();
    });
  }
});
