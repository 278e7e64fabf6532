// What the screens say about how things went: the backend's port and its end, the set-up screen's
// refusals and retries, the system packages' command, and the notes of the user's actions, where a
// new outcome replaces the old one and a save says where it went.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { useServerAndBrowser } from "./browser.mjs";
import { openShellPage } from "./shell-page.mjs";

const env = useServerAndBrowser();
const signedIn = { desktop_auth: { access_token: "acc", refresh_token: "ref" }, was_launched_hidden: false };
const argsOf = async (calls, cmd) => (await calls()).filter((c) => c.cmd === cmd).map((c) => c.args);
const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);

/** The application screen over a backend that runs on `port`. */
async function appPage(answers = {}, port = 8890) {
  const opened = await openShellPage(env, { desktop_preflight: { disposition: "owned_ready", port }, ...signedIn, ...answers });
  await opened.page.goto(env.server.url + "/");
  await opened.page.waitForSelector("main.backend[data-status='running']");
  return opened;
}

/** The all-ports-taken error names a button that is on the screen and can be chosen. */
async function assertNamesItsButton(page) {
  const said = await text(page, "main .error");
  const named = said.match(/taken by another program \(8888–8908\)\. Quit what listens there.*then choose (\w[\w ]*)\.$/);
  assert.ok(named, said);
  const button = page.getByRole("button", { name: named[1], exact: true });
  assert.equal(await button.count(), 1, `no button "${named[1]}" on the screen`);
  assert.equal(await button.isEnabled(), true);
}

/** The set-up screen with nothing installed. */
async function setupPage(answers = {}) {
  const opened = await openShellPage(env, {
    desktop_preflight: { disposition: "not_installed" },
    studio_install_location: { path: "/home/user/.brix-bot/studio", is_default: true, can_change: true },
    ...answers,
  });
  await opened.page.goto(env.server.url + "/");
  await opened.page.waitForSelector("main.setup[data-status='not-installed']");
  return opened;
}

describe("the backend's port and end", () => {
  it("starts the backend on the first port where nothing listens and signs in to it", async () => {
    const { page, calls, fire } = await openShellPage(env, {
      desktop_preflight: { disposition: "managed_ready" },
      check_backend_is_gone: { byArg: "port", answers: { 8888: false }, otherwise: true },
      ...signedIn,
    });
    await page.goto(env.server.url + "/");
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "start_managed_server"));
    assert.deepEqual(await argsOf(calls, "start_managed_server"), [{ port: 8889 }]);
    assert.deepEqual(await argsOf(calls, "check_backend_is_gone"), [{ port: 8888 }, { port: 8889 }]);
    await fire("server-port", 8889);
    await page.waitForFunction(() => document.querySelector("main .session")?.textContent === "Signed in on this computer");
    assert.equal(await text(page, "main .port"), "8889");
    await page.close();
  });

  it("says which ports are taken and names the button that starts the backend again", async () => {
    // The set-up screen shows the error until the application screen has been shown once.
    const { page, calls } = await openShellPage(env, {
      desktop_preflight: { disposition: "managed_ready" },
      check_backend_is_gone: false,
      ...signedIn,
    });
    await page.goto(env.server.url + "/");
    await page.waitForSelector("main.setup[data-status='error']");
    await assertNamesItsButton(page);
    assert.deepEqual(await argsOf(calls, "start_managed_server"), []);
    await page.close();

    // Stopped from the application screen and started again with every port taken.
    const app = await appPage();
    await app.page.getByRole("button", { name: "Stop", exact: true }).click();
    await app.page.waitForSelector("main.backend[data-status='stopped']");
    await app.answer("desktop_preflight", { disposition: "managed_ready" });
    await app.answer("check_backend_is_gone", false);
    await app.page.getByRole("button", { name: "Start", exact: true }).click();
    await app.page.waitForSelector("main.backend[data-status='error']");
    await assertNamesItsButton(app.page);
    await app.page.close();
  });

  it("says why the backend ended: how, its last error line and, on a full disk, what to free", async () => {
    const { page, fire } = await appPage();
    await fire("server-log", '{"event": "request_completed", "method": "POST", "path": "/api/auth/desktop-login", "status_code": 401}');
    await fire("server-log", "Traceback (most recent call last):");
    await fire("server-log", "OSError: [Errno 28] No space left on device: '/home/user/.brix-bot/studio/run'");
    await fire("server-log", "studio exiting");
    await fire("server-crashed", "The backend exited with code 1.");
    await page.waitForSelector("main[data-status='error']");
    assert.equal(
      await text(page, "main .error"),
      "Server stopped unexpectedly. The backend exited with code 1. Its last error: OSError: [Errno 28] No space left on " +
        "device: '/home/user/.brix-bot/studio/run'. Start it again; if it keeps stopping, copy the support report and send it to support.",
    );
    assert.equal(
      await text(page, "main .hint"),
      "The disk is full. Free some space on the drive that holds the Vozev studio folder, then start the backend again.",
    );
    const output = await text(page, "main .log");
    assert.ok(!output.includes("desktop-login"), output);
    assert.match(output, /studio exiting/);
    await page.close();
  });

  it("says that the system ended a backend that printed nothing, and gives no disk hint", async () => {
    const { page, fire } = await appPage();
    await fire("server-crashed", "The backend was ended by the system (signal 9, SIGKILL), often because memory ran out.");
    await page.waitForSelector("main[data-status='error']");
    assert.match(await text(page, "main .error"), /^Server stopped unexpectedly\. The backend was ended by the system \(signal 9, SIGKILL\), often because memory ran out\. Start it again/);
    assert.equal(await page.$("main .hint"), null);
    await page.close();
  });

  it("gives the disk-full hint when the backend cannot start for want of space", async () => {
    const { page } = await openShellPage(env, {
      desktop_preflight: { disposition: "managed_ready" },
      check_backend_is_gone: true,
      start_managed_server: { reject: "Failed to claim ownership of the backend: No space left on device (os error 28)" },
      ...signedIn,
    });
    await page.goto(env.server.url + "/");
    await page.waitForSelector("main[data-status='error']");
    assert.match(await text(page, "main .error"), /No space left on device/);
    assert.match(await text(page, "main .hint"), /^The disk is full\. .*then start the backend again\.$/);
    await page.close();
  });
});

describe("the set-up screen", () => {
  it("shows refusals of a folder as errors that name it, and a later choice takes them away", async () => {
    const refusal = "BRIX Bot cannot write to the folder /mnt/usb (Read-only file system). Choose another folder.";
    const { page, answer } = await setupPage({ choose_studio_install_location: { reject: refusal } });
    await page.getByRole("button", { name: "Change…" }).click();
    await page.waitForSelector("main [role=alert][data-note]");
    assert.equal(await text(page, "main [role=alert][data-note] .note-text"), refusal);
    // Drawn as an error, not in the grey of the screen's quiet lines.
    const colours = await page.evaluate(() => {
      const probe = (className) => {
        const p = document.createElement("p");
        p.className = className;
        document.querySelector("main").append(p);
        const colour = getComputedStyle(p).color;
        p.remove();
        return colour;
      };
      return { refusal: getComputedStyle(document.querySelector("main [role=alert][data-note]")).color, error: probe("error"), hint: probe("hint") };
    });
    assert.equal(colours.refusal, colours.error);
    assert.notEqual(colours.refusal, colours.hint);
    await answer("choose_studio_install_location", { path: "/data/BRIX-Bot/studio", is_default: false, can_change: true });
    await page.getByRole("button", { name: "Change…" }).click();
    await page.waitForFunction(() => document.querySelector("main .location .path")?.textContent === "/data/BRIX-Bot/studio");
    assert.equal(await page.$("main [data-note]"), null);
    await page.close();
  });

  it("names the folder Change… and Use the default answer, and offers Use the default only away from it", async () => {
    const chosen = { path: "/data/BRIX-Bot/studio", is_default: false, can_change: true };
    const standard = { path: "/home/user/.brix-bot/studio", is_default: true, can_change: true };
    const { page } = await setupPage({ choose_studio_install_location: chosen, reset_studio_install_location: standard });
    const useDefault = page.getByRole("button", { name: "Use the default" });
    await page.waitForFunction((p) => document.querySelector("main .location .path")?.textContent === p, standard.path);
    assert.equal(await useDefault.count(), 0);

    await page.getByRole("button", { name: "Change…" }).click();
    await page.waitForFunction((p) => document.querySelector("main .location .path")?.textContent === p, chosen.path);
    assert.equal(await useDefault.count(), 1);

    await useDefault.click();
    await page.waitForFunction((p) => document.querySelector("main .location .path")?.textContent === p, standard.path);
    assert.equal(await useDefault.count(), 0);

    await page.close();
  });

  it("says that a retried install failed again, and shows the disk-full hint for a repair too", async () => {
    const { page, fire } = await setupPage();
    await page.getByRole("button", { name: "Install", exact: true }).click();
    await fire("install-failed", { message: "Installation failed: The index is gone.", diskFull: false });
    await page.waitForSelector("main[data-status='install-error']");
    assert.equal(await text(page, "main h1"), "The installation did not finish");
    await page.getByRole("button", { name: "Retry" }).click();
    await page.waitForSelector("main[data-status='installing']");
    await fire("install-failed", { message: "Installation failed: The index is gone.", diskFull: false });
    await page.waitForSelector("main[data-status='install-error']");
    assert.equal(await text(page, "main h1"), "The installation failed again (try 2)");
    assert.equal(await page.$("main .hint"), null);
    await page.close();

    const repair = await openShellPage(env, {
      desktop_preflight: { disposition: "managed_stale", reason: "studio_install_incomplete", can_auto_repair: true },
    });
    await repair.page.goto(env.server.url + "/");
    const full = "Installation failed: The studio package could not be copied: cp: error writing 'server.py': No space left on device";
    for (const heading of ["The studio needs a repair", "The repair failed again (try 2)"]) {
      await repair.page.waitForSelector("main[data-status='repairing']");
      await repair.fire("repair-failed", full);
      await repair.page.waitForSelector("main[data-status='repair-error']");
      assert.equal(await text(repair.page, "main h1"), heading);
      assert.match(await text(repair.page, "main .hint"), /The disk is full/);
      await repair.page.getByRole("button", { name: "Repair", exact: true }).click();
    }
    await repair.page.close();
  });

  it("names the installer's command beside Copy and Retry when system packages are needed", async () => {
    const command = "sudo apt-get install python3-venv libgomp1";
    const { page, calls, fire } = await setupPage({
      install_system_packages: { reject: `Install these packages with your package manager, then choose Retry: ${command}` },
    });
    await fire("install-needs-elevation", ["python3-venv", "libgomp1"]);
    await page.waitForSelector("main[data-status='needs-elevation']");
    assert.equal(await page.getByRole("button", { name: "Install packages" }).count(), 0);
    await page.getByRole("button", { name: "Show the install command" }).click();
    await page.waitForSelector("main .command code");
    assert.equal(await text(page, "main .command code"), command);
    assert.equal(await page.$("main .error"), null, "the advice is no error");
    await page.getByRole("button", { name: "Copy", exact: true }).click();
    await page.waitForSelector("main [data-note='setup:copy-command']");
    assert.deepEqual(await argsOf(calls, "plugin:clipboard-manager|write_text"), [{ text: command }]);
    await page.getByRole("button", { name: "Retry" }).click();
    await page.waitForSelector("main[data-status='installing']");
    assert.equal((await argsOf(calls, "start_install")).length, 1);
    await page.close();
  });

  it("says so when the installer finished but left no studio", async () => {
    const { page, fire, answer } = await setupPage();
    await page.getByRole("button", { name: "Install", exact: true }).click();
    await page.waitForSelector("main[data-status='installing']");
    await fire("install-complete");
    await page.waitForSelector("main[data-status='install-error']");
    assert.match(await text(page, "main .error"), /The installer finished, but the Vozev studio is not there\..*Retry/);
    await answer("desktop_preflight", { disposition: "managed_ready" });
    await page.getByRole("button", { name: "Retry" }).click();
    await page.waitForSelector("main[data-status='installing']");
    await page.close();
  });
});

describe("notes of the user's actions", () => {
  it("lets a later success take a failure's note away", async () => {
    const { page, answer } = await appPage({ open_logs_dir: { reject: "Failed to open directory: no file manager" } });
    await page.getByRole("button", { name: "Open logs folder" }).click();
    await page.waitForSelector("main [role=alert][data-note='app:open-logs']");
    await answer("open_logs_dir", null);
    await page.getByRole("button", { name: "Open logs folder" }).click();
    await page.waitForFunction(() => !document.querySelector("main [data-note='app:open-logs']"));
    await page.close();
  });

  it("says in which folder the output was saved and shows it there", async () => {
    const { page, calls, fire } = await appPage({
      begin_native_file_save: "save-token",
      finish_native_file_save: "vozev-backend-output.txt",
      native_saved_file_folder: "/home/user/Documents",
    });
    await fire("server-log", "INFO studio listening");
    await page.getByRole("button", { name: "Save output…" }).click();
    await page.waitForSelector("main [data-note='app:save-output']");
    assert.equal(
      await text(page, "main [data-note='app:save-output'] .note-text"),
      "Saved as vozev-backend-output.txt in /home/user/Documents.",
    );
    await page.locator("main [data-note='app:save-output']").getByRole("button", { name: "Show in folder" }).click();
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "reveal_native_saved_file"));
    assert.deepEqual(await argsOf(calls, "reveal_native_saved_file"), [{ name: "vozev-backend-output.txt" }]);
    assert.deepEqual(await argsOf(calls, "native_saved_file_folder"), [{ name: "vozev-backend-output.txt" }]);
    await page.close();
  });

  it("keeps one browser note of a kind, and a capture says where it went", async () => {
    const { page, calls } = await appPage({
      browser_view_supported: true,
      browser_download_folder: { path: "/home/user/Downloads", custom: false },
      browser_capture: [137, 80, 78, 71],
      save_native_file: "capture.png",
      native_saved_file_folder: "/home/user/Pictures",
    });
    await page.getByRole("button", { name: "Browser", exact: true }).click();
    await page.waitForSelector(".browser-panel:not([hidden])");
    const address = page.getByLabel("Address");
    await address.fill("example.org");
    await address.press("Enter");
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "browser_view_show" && c.args.url));
    const tabId = (await argsOf(calls, "browser_view_show")).at(-1).tabId;
    for (const url of ["mailto:a@example.org", "mailto:b@example.org", "tel:123"]) {
      await page.evaluate(([t, u]) => window.__hostFire("vozev-browser", { kind: "external", tabId: t, url: u }), [tabId, url]);
    }
    await page.waitForFunction(() => /tel:123/.test(document.querySelector(".browser-notices")?.textContent ?? ""));
    assert.equal(await page.locator(".browser-notice.note").count(), 1);

    await page.getByRole("button", { name: "Capture ▾" }).click();
    await page.getByRole("menuitem", { name: "Capture the visible page" }).click();
    await page.waitForSelector(".browser-notice[data-note='capture']");
    assert.equal(await text(page, ".browser-notice[data-note='capture'] .note-text"), "Saved as capture.png in /home/user/Pictures.");
    assert.equal(await page.locator(".browser-notice[data-note='capture']").getByRole("button", { name: "Show in folder" }).count(), 1);
    await page.close();
  });
});
