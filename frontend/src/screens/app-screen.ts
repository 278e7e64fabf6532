import { downloadBackendLogs } from "../app/backend-logs";
import { diskFullHint } from "../app/events";
import { sameVersion } from "../app/desktop-update";
import { savedOutcome, saveInChunks } from "../app/native-save";
import type { NoteOutcome } from "../app/notes";
import { ShellSettings } from "../app/settings";
import { START_AGAIN_LABELS } from "../app/store";
import type { ScreenAnswer } from "../app/deep-links";
import { isRunLink } from "../app/deep-links";
import { rejectionText, type DesktopUpdateInfo, type GpuRendering } from "../shell/host";
import { BrowserPanel } from "./browser-panel";
import type { ScreenContext } from "./context";
import { h, logView } from "./dom";
import { noteViews } from "./notes-view";

const STATUS_TEXT: Record<string, string> = {
  checking: "Checking the backend…",
  starting: "Starting",
  running: "Running",
  stopped: "Stopped",
  error: "Error",
};

interface UpdateView {
  info: DesktopUpdateInfo | null;
  checked: boolean;
  percent: number | null;
  message: string | null;
  busy: boolean;
}

const update: UpdateView = { info: null, checked: false, percent: null, message: null, busy: false };
let sharedRun: string | null = null;
let settings: ShellSettings | null = null;
let browser: BrowserPanel | null = null;

/** The browser panel, made and subscribed to the shell's browser events on first use. */
function browserPanel(ctx: ScreenContext): BrowserPanel {
  if (!browser) {
    browser = new BrowserPanel(ctx);
    void browser.start().then(() => ctx.store.changed());
  }
  return browser;
}

/** Called when another screen takes the window: the browser's tabs go out of sight. */
export function hideBrowser(): void {
  browser?.close();
}

const SESSION_TEXT = {
  none: "Not signed in",
  "signing-in": "Signing in…",
  "signed-in": "Signed in on this computer",
} as const;

const GPU_CHOICES: Array<[GpuRendering, string]> = [
  ["auto", "Automatic"],
  ["on", "On"],
  ["off", "Off"],
];

function checkbox(label: string, checked: boolean | null, change: (checked: boolean) => void): HTMLElement {
  const input = h("input", {
    type: "checkbox",
    checked: checked === true,
    disabled: checked === null,
    onchange: (e: Event) => change((e.target as HTMLInputElement).checked),
  });
  return h("label", { class: "setting" }, input, label);
}

/** The shell's own settings: what closing the window does, launch at login and GPU rendering. */
function settingsSection(ctx: ScreenContext): HTMLElement {
  settings ??= new ShellSettings(ctx.shell, () => ctx.store.changed());
  const s = settings;
  void s.load();
  const gpu = s.gpu;
  const select = h(
    "select",
    {
      "aria-label": "GPU rendering",
      disabled: gpu === null,
      onchange: (e: Event) => void s.setGpuRendering((e.target as HTMLSelectElement).value as GpuRendering),
    },
    ...GPU_CHOICES.map(([value, text]) => h("option", { value, selected: gpu?.setting === value }, text)),
  );
  return h(
    "section",
    { class: "settings" },
    h("h2", {}, "Settings"),
    checkbox("Keep running in the tray when the window is closed", s.closeToTray, (on) => void s.setCloseToTray(on)),
    checkbox("Start when I log in to this computer", s.launchAtLogin, (on) => void s.setLaunchAtLogin(on)),
    h("label", { class: "setting" }, "GPU rendering ", select),
    gpu?.restartRequired === true &&
      h(
        "p",
        { class: "note" },
        "The new GPU setting takes effect after a restart. ",
        h("button", { onclick: () => void s.relaunch() }, "Restart now"),
      ),
    s.message && h("p", { class: "note", role: "status" }, s.message),
    folderPickers(ctx),
  );
}

/** The folders the application may use: where models are kept, and documents to link. */
function folderPickers(ctx: ScreenContext): HTMLElement {
  const f = ctx.files;
  return h(
    "div",
    { class: "folders" },
    h(
      "div",
      { class: "setting" },
      "Model folder: ",
      h("span", { class: "path" }, f.modelFolder ?? "none chosen"),
      h("button", { onclick: () => void f.pickModelFolder() }, "Choose model folder…"),
      f.modelFolder && h("button", { onclick: () => void f.openModelFolder() }, "Open"),
    ),
    h(
      "div",
      { class: "setting" },
      "Document folder: ",
      h("span", { class: "path" }, f.documentFolder?.displayName ?? "none chosen"),
      h("button", { onclick: () => void f.pickDocumentFolder() }, "Choose document folder…"),
    ),
  );
}

const KIND_TEXT: Record<string, string> = {
  model: "Model",
  dataset: "Dataset",
  attachment: "Attachment",
  "document-folder": "Document folder",
  artifact: "File",
};

/** What the shell registered from this computer: dropped files and files handed over at start. */
function filesSection(ctx: ScreenContext): HTMLElement | null {
  const f = ctx.files;
  if (f.files.length === 0 && !f.message) return null;
  return h(
    "section",
    { class: "files" },
    h("h2", {}, "Files from this computer"),
    f.message && h("p", { class: "error", role: "alert" }, f.message),
    f.files.length > 0 &&
      h(
        "ul",
        { class: "file-list" },
        ...f.files.map((intent) =>
          h(
            "li",
            { "data-id": intent.id },
            h("span", { class: "name" }, intent.displayLabel),
            ` ${KIND_TEXT[intent.kind] ?? intent.kind}, ${intent.sourceKind === "drop" ? "dropped on the window" : "opened with Vozev"} `,
            intent.path.allowedOperations.includes("reveal") &&
              h("button", { onclick: () => void f.reveal(intent) }, "Show in folder"),
          ),
        ),
      ),
  );
}
const runLinksSeenAtStart = new Set<string>();

/**
 * Shared run links belong to this screen: it takes the last one of a list. A link already seen
 * when the application started is ignored when the start-up list offers it again.
 */
export function handleLinks(links: string[], startup: boolean): ScreenAnswer {
  const runs = links.filter(isRunLink);
  if (runs.length === 0) return "unhandled";
  const last = runs[runs.length - 1];
  if (startup && runLinksSeenAtStart.has(last)) return "ignored";
  runLinksSeenAtStart.add(last);
  sharedRun = last;
  return "taken";
}

async function checkForUpdate(ctx: ScreenContext): Promise<void> {
  update.busy = true;
  update.message = null;
  ctx.store.changed();
  try {
    await ctx.updater.readPolicy();
    update.info = await ctx.updater.check();
    update.checked = true;
    if (!update.info) update.message = "This is the latest version.";
  } catch (e) {
    update.message = rejectionText(e) || "Could not check for updates.";
  } finally {
    update.busy = false;
    ctx.store.changed();
  }
}

async function installUpdate(ctx: ScreenContext): Promise<void> {
  const info = update.info;
  if (!info) return;
  update.busy = true;
  update.message = null;
  ctx.store.changed();
  try {
    if (ctx.updater.policy.mode === "manual_linux_package") {
      await ctx.updater.openReleasePage(info.version);
      update.message = "The release page is open in your browser.";
      return;
    }
    update.percent = 0;
    await ctx.updater.download(info.version, (p) => {
      update.percent = p;
      ctx.store.changed();
    });
    const backendVersion = typeof info.rawJson?.pypi_version === "string" ? info.rawJson.pypi_version : null;
    if (backendVersion) {
      const go = await ctx.updater.updateBackend((line) => {
        update.message = line;
        ctx.store.changed();
      });
      if (!go) {
        update.message = "The update was not installed.";
        return;
      }
    }
    await ctx.updater.installAndRelaunch();
  } catch (e) {
    update.message = rejectionText(e) || "The update failed.";
  } finally {
    update.busy = false;
    ctx.store.changed();
  }
}

/** The notes of this screen; the set-up screen keeps its own. */
const NOTE_PREFIX = "app:";

/**
 * Runs a user action; its outcome sentence (or its failure) under the buttons replaces the note of
 * the action's last run, and an outcome with nothing to say takes that note away.
 */
function act(ctx: ScreenContext, action: string, work: () => Promise<NoteOutcome>): void {
  void ctx.store.notes.run(NOTE_PREFIX + action, work);
}

/** Where a finished save went; a cancelled one (null) says nothing. */
async function saved(ctx: ScreenContext, action: string, result: unknown): Promise<NoteOutcome> {
  if (result === null) return null;
  return savedOutcome(ctx.shell, result, (text) => ctx.store.notes.fail(NOTE_PREFIX + action, text));
}

function hubNotice(): HTMLElement | null {
  if (window.location.pathname !== "/hub") return null;
  const q = new URLSearchParams(window.location.search);
  const model = q.get("model");
  if (!model) return null;
  const file = q.get("file");
  return h(
    "section",
    { class: "notice", "data-intent": q.get("intent") ?? "" },
    h("h2", {}, "Model link"),
    h("p", {}, `Requested model ${model}${file ? `, file ${file}` : ""}.`),
  );
}

export function renderApp(ctx: ScreenContext, host: HTMLElement): void {
  const { store, backend } = ctx;
  const status = store.status;
  const port = store.port;
  const previousLog = host.querySelector(".log");
  const canStart = status === "stopped" || status === "error";
  const diskFull = diskFullHint(store);
  const canStop = status === "running" || status === "starting";
  const panel = ctx.inShell ? browserPanel(ctx) : null;

  host.replaceChildren(
    h(
      "main",
      { class: "backend", "data-status": status },
      h("h1", {}, "Vozev backend"),
      h(
        "dl",
        { class: "facts" },
        h("dt", {}, "Status"),
        h("dd", { class: "status" }, STATUS_TEXT[status] ?? status),
        h("dt", {}, "Port"),
        h("dd", { class: "port" }, port === null ? "none yet" : String(port)),
        port !== null && h("dt", {}, "Sign-in"),
        port !== null && h("dd", { class: "session" }, SESSION_TEXT[store.session]),
        store.external && h("dt", {}, "Kind"),
        store.external && h("dd", {}, "Started outside Vozev"),
      ),
      store.error && h("p", { class: "error", role: "alert" }, store.error),
      diskFull && h("p", { class: "hint" }, diskFull),
      hubNotice(),
      sharedRun && h("p", { class: "notice" }, `Shared run settings: ${sharedRun}`),
      h(
        "div",
        { class: "actions" },
        h("button", { class: "primary", disabled: !canStart, onclick: () => void backend.start() }, START_AGAIN_LABELS.app),
        h("button", { disabled: !canStop, onclick: () => void backend.stop() }, "Stop"),
        h(
          "button",
          { class: "copy-report", onclick: () => act(ctx, "support-report", () => ctx.copySupportReport()) },
          "Copy support report",
        ),
        panel &&
          h(
            "button",
            { class: "open-browser", disabled: panel.state.supported === false, onclick: () => void panel.open() },
            "Browser",
          ),
        ctx.inShell &&
          h(
            "button",
            { onclick: () => act(ctx, "open-logs", async () => (await ctx.shell.call("open_logs_dir"), null)) },
            "Open logs folder",
          ),
        ctx.inShell &&
          h(
            "button",
            {
              disabled: port === null,
              onclick: () =>
                act(ctx, "download-logs", async () =>
                  saved(ctx, "download-logs", await downloadBackendLogs(ctx.shell, store.address, ctx.storage, ctx.refreshSignIn)),
                ),
            },
            "Download backend logs",
          ),
        ctx.inShell &&
          h(
            "button",
            {
              class: "save-output",
              disabled: store.serverLog.all().length === 0,
              onclick: () =>
                act(ctx, "save-output", async () => {
                  const bytes = new TextEncoder().encode(store.serverLog.all().join("\n") + "\n");
                  return saved(ctx, "save-output", await saveInChunks(ctx.shell, "vozev-backend-output.txt", bytes));
                }),
            },
            "Save output…",
          ),
      ),
      ...noteViews(store.notes, (n) => n.kind.startsWith(NOTE_PREFIX)),
      ctx.inShell && filesSection(ctx),
      ctx.inShell &&
        h(
          "section",
          { class: "update" },
          h("h2", {}, "Desktop update"),
          update.info &&
            h(
              "p",
              {},
              `Version ${update.info.version} is available` +
                (update.info.currentVersion && !sameVersion(update.info.currentVersion, update.info.version)
                  ? ` (this is ${update.info.currentVersion}).`
                  : "."),
            ),
          update.percent !== null &&
            h("progress", { max: "100", value: String(update.percent), "aria-label": "Download" }),
          update.message && h("p", { class: "note" }, update.message),
          h(
            "div",
            { class: "actions" },
            h("button", { disabled: update.busy, onclick: () => void checkForUpdate(ctx) }, "Check for updates"),
            update.info &&
              h("button", { disabled: update.busy, onclick: () => void installUpdate(ctx) }, "Install update"),
          ),
        ),
      ctx.inShell && settingsSection(ctx),
      h("h2", {}, "Backend output"),
      logView(store.serverLog.all(), "Backend output", previousLog),
    ),
  );
}
