import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { describe, it } from "node:test";
import { newPage, useServerAndBrowser } from "./browser.mjs";

const env = useServerAndBrowser();
const fakeHost = readFileSync(new URL("./fake-host.js", import.meta.url), "utf8");
const contract = readFileSync(new URL("../../src/shell/command-contract.json", import.meta.url), "utf8");

function intent(id, kind, label, sourceKind) {
  const path = { token: `tok-${id}`, kind, displayLabel: label, allowedOperations: ["reveal"], expiresAtMs: 0, sizeBytes: 1, modifiedMs: 1 };
  return { id, kind, sourceKind, displayLabel: label, path };
}

describe("files, folders and reports of the application screen", () => {
  it("shows files handed over at start and dropped ones, picks folders, saves the output and copies a report", async () => {
    const { page, problems } = await newPage(env.browser.context);
    const answers = {
      desktop_preflight: { disposition: "owned_ready", port: 8890 },
      desktop_auth: { access_token: "acc-token-1", refresh_token: "ref-token-2" },
      drain_native_intents: [intent("i1", "model", "opened.gguf", "file-association")],
      register_native_model_path: intent("i2", "model", "dropped.gguf", "drop"),
      pick_native_model_folder: "/srv/models",
      pick_native_document_folder: { token: "doc-tok", displayName: "Notes", expiresAtMs: 0 },
      begin_native_file_save: "save-token",
      finish_native_file_save: "vozev-backend-output.txt",
      collect_support_diagnostics: { reject: "The shell could not collect a report." },
    };
    await page.addInitScript(`(${fakeHost})(${JSON.stringify(answers)}, ${contract})`);
    await page.addInitScript(() => localStorage.clear());
    const calls = (cmd) => page.evaluate((c) => window.__hostCalls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
    const fire = (event, payload) => page.evaluate(([e, p]) => window.__hostFire(e, p), [event, payload]);
    await page.goto(env.server.url + "/");
    await page.waitForSelector(".files li[data-id='i1']");
    assert.match(await page.textContent(".files li[data-id='i1']"), /opened\.gguf Model, opened with Vozev/);

    await fire("brix://drag-drop", { type: "drop", paths: ["/srv/data/dropped.gguf"], position: { x: 10, y: 10 } });
    await page.waitForSelector(".files li[data-id='i2']");
    assert.deepEqual(await calls("register_native_model_path"), [{ path: "/srv/data/dropped.gguf" }]);
    await page.locator(".files li[data-id='i2']").getByRole("button", { name: "Show in folder" }).click();
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "reveal_path_token"));
    assert.deepEqual(await calls("reveal_path_token"), [{ token: "tok-i2" }]);

    await page.getByRole("button", { name: "Choose model folder…" }).click();
    await page.getByRole("button", { name: "Choose document folder…" }).click();
    await page.waitForSelector(".folders >> text=Notes");
    await page.getByRole("button", { name: "Open", exact: true }).click();
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "open_models_dir"));
    assert.deepEqual(await calls("open_models_dir"), [{ path: "/srv/models" }]);
    await page.screenshot({ path: "test-results/files-and-folders.png", fullPage: true });

    await fire("server-log", "INFO model loaded from /home/alice/models/x.gguf");
    await page.getByRole("button", { name: "Save output…" }).click();
    await page.waitForSelector("text=Saved as vozev-backend-output.txt.");
    assert.deepEqual(await calls("begin_native_file_save"), [{ fileName: "vozev-backend-output.txt" }]);
    assert.equal((await calls("append_native_file_save_chunk")).length, 1);
    assert.deepEqual(await calls("finish_native_file_save"), [{ token: "save-token" }]);

    await page.getByRole("button", { name: "Copy support report" }).click();
    await page.waitForFunction(() => window.__hostCalls.some((c) => c.cmd === "plugin:clipboard-manager|write_text"));
    const [{ text }] = await calls("plugin:clipboard-manager|write_text");
    assert.match(text, /The shell could not collect a report/);
    assert.match(text, /model loaded from \$HOME\/models\/x\.gguf/);
    assert.doesNotMatch(text, /alice|acc-token-1|ref-token-2/);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
