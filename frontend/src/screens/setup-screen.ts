import { diskFullHint } from "../app/events";
import { INSTALL_FINISHED_STEP, START_AGAIN_LABELS, type AppStore } from "../app/store";
import { copyText } from "../app/support-report";
import type { InstallLocation } from "../shell/host";
import type { ScreenContext } from "./context";
import { h, logView } from "./dom";
import { noteViews } from "./notes-view";

const HEADINGS: Record<string, string> = {
  "not-installed": "Set up the Vozev studio",
  installing: "Installing the Vozev studio",
  "install-error": "The installation did not finish",
  "needs-elevation": "System packages are needed",
  repairing: "Repairing the Vozev studio",
  "repair-error": "The studio needs a repair",
  error: "Vozev could not start",
};

/** The heading, which says so when a retried install or repair failed once more. */
function heading(store: AppStore): string {
  if (store.status === "install-error" && store.tries.install > 1) {
    return `The installation failed again (try ${store.tries.install})`;
  }
  if (store.status === "repair-error" && store.tries.repair > 1) {
    return `The repair failed again (try ${store.tries.repair})`;
  }
  return HEADINGS[store.status] ?? "Vozev";
}

/** The notes of this screen; the application screen keeps its own. */
const NOTE_PREFIX = "setup:";

/** Holds the install location between renders; fetched once per set-up screen. */
let installLocation: InstallLocation | null = null;
let installLocationAsked = false;

function changeLocation(
  ctx: ScreenContext,
  cmd: "choose_studio_install_location" | "reset_studio_install_location",
): void {
  // A refusal names the folder and why; a later choice that works takes its note away. The
  // folder is this screen's own, not the store's: the screen is drawn again for it here, since a
  // choice that leaves no note to take away changes nothing the store would redraw for.
  void ctx.store.notes.run(`${NOTE_PREFIX}location`, async () => {
    const location = await ctx.shell.call(cmd);
    if (location) {
      installLocation = location;
      ctx.store.changed();
    }
    return null;
  });
}

/** The system packages the installer needs, and once asked for, how to install them. */
function elevationBlock(ctx: ScreenContext): HTMLElement | null {
  const { store } = ctx;
  if (store.status !== "needs-elevation" || !store.elevation) return null;
  const advice = store.elevationAdvice;
  return h(
    "div",
    { class: "elevation" },
    h("p", {}, "These system packages must be installed with administrator rights:"),
    h("ul", { class: "packages" }, ...store.elevation.packages.map((p) => h("li", {}, p))),
    advice && h("p", { class: "advice" }, advice.text),
    advice?.command &&
      h(
        "div",
        { class: "command" },
        h("code", {}, advice.command),
        h(
          "button",
          {
            onclick: () =>
              void store.notes.run(`${NOTE_PREFIX}copy-command`, async () => {
                await copyText(ctx.shell, advice.command!);
                return "The command is on the clipboard: paste it in a terminal, then choose Retry.";
              }, "The command could not be copied."),
          },
          "Copy",
        ),
      ),
  );
}

export function renderSetup(ctx: ScreenContext, host: HTMLElement): void {
  const { store, backend, shell } = ctx;
  if (!installLocationAsked && ctx.inShell) {
    installLocationAsked = true;
    shell
      .call("studio_install_location")
      .then((l) => {
        installLocation = l;
        store.changed();
      })
      .catch(() => {});
  }
  const status = store.status;
  const busy = status === "installing" || status === "repairing";
  const stepText =
    store.installStep >= INSTALL_FINISHED_STEP
      ? "Finished"
      : store.installStep > 0
        ? `Step ${store.installStep}: ${[...store.installStepTexts].at(-1) ?? ""}`
        : null;

  // A button that starts something new: the notes about earlier actions go, so the screen shows
  // that something happened.
  const step = (label: string, work: () => Promise<void>, primary = false) =>
    h(
      "button",
      {
        class: primary ? "primary" : undefined,
        onclick: () => {
          store.notes.clearAll();
          void work();
        },
      },
      label,
    );
  const actions: HTMLElement[] = [];
  if (status === "not-installed") actions.push(step("Install", () => backend.install(), true));
  if (status === "install-error") actions.push(step("Retry", () => backend.install(), true));
  if (status === "repair-error") {
    actions.push(step("Repair", () => backend.repair("", false), true), step("Reinstall", () => backend.repair("", true)));
  }
  if (status === "error") actions.push(step(START_AGAIN_LABELS.setup, () => backend.start(), true));
  if (status === "needs-elevation" && store.elevation) {
    actions.push(
      store.elevationAdvice
        ? step("Retry", () => backend.retryAfterElevation(), true)
        : step("Show the install command", () => backend.showInstallCommand(), true),
      step("Cancel", () => backend.cancelElevation()),
    );
  }
  actions.push(
    h(
      "button",
      {
        onclick: () => void store.notes.run(`${NOTE_PREFIX}support-report`, () => ctx.copySupportReport()),
      },
      "Copy support report",
    ),
  );

  const installLocationBlock =
    installLocation && installLocation.can_change && !busy
      ? h(
          "section",
          { class: "location" },
          h("h2", {}, "Install location"),
          h("p", { class: "path" }, installLocation.path),
          h(
            "div",
            { class: "actions" },
            h(
              "button",
              { onclick: () => changeLocation(ctx, "choose_studio_install_location") },
              "Change…",
            ),
            !installLocation.is_default &&
              h(
                "button",
                { onclick: () => changeLocation(ctx, "reset_studio_install_location") },
                "Use the default",
              ),
          ),
        )
      : null;

  const diskFull = diskFullHint(store);
  const previousLog = host.querySelector(".log");
  host.replaceChildren(
    h(
      "main",
      { class: "setup", "data-status": status },
      h("h1", {}, heading(store)),
      status === "not-installed" &&
        h("p", {}, "Vozev runs its studio on this computer. Install it to get started."),
      store.error && h("p", { class: "error", role: "alert" }, store.error),
      diskFull && h("p", { class: "hint" }, diskFull),
      elevationBlock(ctx),
      busy && stepText && h("p", { class: "step" }, stepText),
      busy && store.progressDetail && h("p", { class: "detail" }, store.progressDetail),
      busy && h("progress", { "aria-label": "Progress" }),
      h("div", { class: "actions" }, ...actions),
      ...noteViews(store.notes, (n) => n.kind.startsWith(NOTE_PREFIX)),
      installLocationBlock,
      store.setupLog.all().length > 0 && logView(store.setupLog.all(), "Set-up log", previousLog),
    ),
  );
}
