// A page of the bundle with the fake shell installed before its scripts run.
import { readFileSync } from "node:fs";
import { newPage } from "./browser.mjs";

const fakeHost = readFileSync(new URL("./fake-host.js", import.meta.url), "utf8");
const contract = readFileSync(new URL("../../src/shell/command-contract.json", import.meta.url), "utf8");

/**
 * Opens a page whose shell answers commands from `answers`; `env` is what useServerAndBrowser
 * filled in. `answer` changes one command's answer while the page runs.
 */
export async function openShellPage(env, answers) {
  const { page, problems } = await newPage(env.browser.context);
  await page.addInitScript(`(${fakeHost})(${JSON.stringify(answers)}, ${contract})`);
  await page.addInitScript(() => {
    if (!sessionStorage.getItem("keep")) localStorage.clear();
  });
  const calls = () => page.evaluate(() => window.__hostCalls);
  const fire = (event, payload) => page.evaluate(([e, p]) => window.__hostFire(e, p), [event, payload]);
  const answer = (cmd, value) => page.evaluate(([c, v]) => window.__hostAnswer(c, v), [cmd, value]);
  return { page, problems, calls, fire, answer };
}
