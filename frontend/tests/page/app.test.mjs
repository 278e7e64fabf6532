import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { useServerAndBrowser } from "./browser.mjs";
import { openShellPage } from "./shell-page.mjs";

const env = useServerAndBrowser();
const shellPage = (answers) => openShellPage(env, answers);

const commands = (calls) => calls.map((c) => c.cmd);

/** The application screen over a managed backend that has just announced its port. */
async function runningPage() {
  const opened = await shellPage({
    desktop_preflight: { disposition: "managed_ready" },
    desktop_auth: { access_token: "acc", refresh_token: "ref" },
    was_launched_hidden: false,
    browser_view_supported: true,
  });
  await opened.page.goto(env.server.url + "/");
  await opened.page.waitForFunction(() => window.__hostListening("server-port"));
  await opened.fire("server-port", 8891);
  return opened;
}

describe("the application in the shell", () => {
  it("starts the managed backend, signs in and shows the backend screen", async () => {
    const { page, problems, calls, fire } = await shellPage({
      desktop_preflight: { disposition: "managed_ready" },
      desktop_auth: { access_token: "acc", refresh_token: "ref" },
      was_launched_hidden: false,
    });
    await page.goto(env.server.url + "/");
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "start_managed_server"));
    assert.equal(await page.textContent("main .status"), "Starting");
    await page.waitForFunction(() => window.__hostListening("server-port"));
    await fire("server-log", "INFO studio listening");
    await fire("server-port", 8891);
    await page.waitForFunction(() => location.pathname === "/chat");
    assert.equal(await page.textContent("main .status"), "Running");
    assert.equal(await page.textContent("main .port"), "8891");
    await page.waitForFunction(() => document.querySelector("main .session")?.textContent === "Signed in on this computer");
    assert.match(await page.textContent("main .log"), /studio listening/);
    const stored = await page.evaluate(() => ({
      token: localStorage.getItem("vozev_auth_token"),
      mode: localStorage.getItem("vozev.auth-login-mode.v1"),
    }));
    assert.deepEqual(stored, { token: "acc", mode: "single" });

    const sent = await calls();
    const start = sent.find((c) => c.cmd === "start_managed_server");
    assert.deepEqual(start.args, { port: 8888 });
    const tray = sent.filter((c) => c.cmd === "set_tray_server_status").map((c) => c.args.status);
    assert.deepEqual(tray, ["starting", "running"]);
    assert.ok(commands(sent).includes("mark_app_window_layout_initialized"));
    assert.ok(commands(sent).includes("plugin:window|show"));
    assert.deepEqual(problems, []);
    await page.screenshot({ path: "test-results/backend-screen.png" });
    await page.close();
  });

  it("keeps a click whose press and release have backend output between them", async () => {
    const { page, fire } = await runningPage();
    const button = page.getByRole("button", { name: "Browser", exact: true });
    const box = await button.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await fire("server-log", "INFO a line while the button is held");
    await page.mouse.up();
    await page.waitForSelector(".browser-panel:not([hidden])");
    // The line held back meanwhile is drawn once the click is through.
    await page.getByRole("button", { name: "Close browser" }).click();
    await page.waitForFunction(() => /while the button is held/.test(document.querySelector("main .log")?.textContent ?? ""));
    await page.close();
  });

  it("keeps the keyboard's place on a button and in the output while the backend prints", async () => {
    const { page, fire } = await runningPage();
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent);
    for (const [target, name] of [
      [page.getByRole("button", { name: "Browser", exact: true }), "Browser"],
      [page.getByLabel("Backend output"), "Backend output"],
    ]) {
      await target.focus();
      await fire("server-log", `INFO a line while ${name} has the focus`);
      await page.waitForFunction((n) => document.querySelector("main .log").textContent.includes(n), name);
      assert.equal(await focused(), name);
    }
    // And Enter on the focused button still does what the button does.
    await page.getByRole("button", { name: "Browser", exact: true }).focus();
    await fire("server-log", "INFO one more line");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".browser-panel:not([hidden])");
    await page.close();
  });

  it("says so, with the window shown, when the application screen's code cannot be loaded", async () => {
    const { page, calls, fire } = await shellPage({
      desktop_preflight: { disposition: "managed_ready" },
      desktop_auth: { access_token: "acc", refresh_token: "ref" },
      was_launched_hidden: false,
    });
    await page.route(/app-screen/, (route) => route.abort());
    await page.goto(env.server.url + "/");
    await page.waitForFunction(() => window.__hostListening("server-port"));
    await fire("server-port", 8891);
    await page.waitForSelector("main.load-failed");
    assert.match(await page.textContent("main.load-failed [role=alert]"), /Quit BRIX Bot and start it again/);
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "plugin:window|show"));
    await page.close();
  });

  it("offers the install when nothing is installed and follows its progress", async () => {
    const { page, calls, fire } = await shellPage({
      desktop_preflight: { disposition: "not_installed" },
      studio_install_location: { path: "/home/user/.vozev-ai/studio", is_default: true, can_change: true },
      windows_long_paths_status: "enabled",
    });
    await page.goto(env.server.url + "/");
    await page.waitForSelector("main.setup[data-status='not-installed']");
    assert.ok(commands(await calls()).includes("reset_app_window_layout_initialized"));
    // The set-up screen draws without the application screen's code: nothing fetched it.
    const fetched = await page.evaluate(() => performance.getEntriesByType("resource").map((e) => e.name));
    assert.deepEqual(fetched.filter((name) => name.includes("app-screen")), []);
    await page.getByRole("button", { name: "Install", exact: true }).click();
    await page.waitForSelector("main.setup[data-status='installing']");
    const install = (await calls()).find((c) => c.cmd === "start_install");
    assert.deepEqual(install.args, { skipLongPaths: false, chatOnly: false });
    await fire("install-step", "Creating the Python environment");
    await fire("install-progress-detail", "Downloading 12 of 40 MB");
    for (let i = 0; i < 30; i++) await fire("install-progress", `pip: collecting package ${i}`);
    await page.waitForSelector("main .detail");
    assert.equal(await page.textContent("main .step"), "Step 1: Creating the Python environment");
    await page.screenshot({ path: "test-results/setup-screen.png" });
    await fire("install-failed", { message: "No space left on device.", diskFull: true });
    await page.waitForSelector("main.setup[data-status='install-error']");
    assert.match(await page.textContent("main"), /disk is full/);

    // A note about an earlier action goes when Retry starts something new.
    await page.getByRole("button", { name: "Copy support report" }).click();
    await page.waitForSelector("main .note");
    await page.getByRole("button", { name: "Retry" }).click();
    await page.waitForSelector("main.setup[data-status='installing']");
    assert.equal(await page.$("main .note"), null);
    await page.close();
  });

  it("offers the shell's own settings and applies each change through the shell", async () => {
    const { page, calls } = await shellPage({
      desktop_preflight: { disposition: "owned_ready", port: 8890 },
      desktop_auth: { access_token: "acc", refresh_token: "ref" },
      get_close_to_tray: false,
      set_close_to_tray: true,
      get_launch_at_login: true,
      set_launch_at_login: true,
      get_gpu_rendering: { setting: "auto", configurable: true, restartRequired: false },
      set_gpu_rendering: { setting: "off", configurable: true, restartRequired: true },
      relaunch_to_apply_gpu_rendering: true,
    });
    await page.goto(env.server.url + "/");
    const tray = page.getByLabel("Keep running in the tray when the window is closed");
    const login = page.getByLabel("Start when I log in to this computer");
    await page.waitForFunction(() => document.querySelector("main .settings input:not([disabled])"));
    assert.equal(await tray.isChecked(), false);
    assert.equal(await login.isChecked(), true);
    await tray.check();
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "set_close_to_tray"));
    // Launch at login answers the state read back: a refused change says so and shows the truth.
    await login.click();
    await page.waitForSelector("text=Launch at login could not be switched off.");
    assert.equal(await login.isChecked(), true);
    await page.getByLabel("GPU rendering").selectOption("off");
    await page.getByRole("button", { name: "Restart now" }).click();
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "relaunch_to_apply_gpu_rendering"));
    const sent = await calls();
    assert.deepEqual(
      sent.filter((c) => c.cmd.startsWith("set_") && c.cmd !== "set_tray_server_status").map((c) => [c.cmd, c.args]),
      [
        ["set_close_to_tray", { enabled: true }],
        ["set_launch_at_login", { enabled: false }],
        ["set_gpu_rendering", { value: "off" }],
      ],
    );
    assert.equal(await tray.isChecked(), true);
    await page.screenshot({ path: "test-results/settings.png" });
    await page.close();
  });
});
