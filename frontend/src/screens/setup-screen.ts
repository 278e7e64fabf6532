import { DISK_FULL_HINT } from "../app/events";
import { INSTALL_FINISHED_STEP } from "../app/store";
import type { InstallLocation } from "../shell/host";
import { rejectionText } from "../shell/host";
import type { ScreenContext } from "./context";
import { h, logView } from "./dom";

const HEADINGS: Record<string, string> = {
  "not-installed": "Set up the Vozev studio",
  installing: "Installing the Vozev studio",
  "install-error": "The installation did not finish",
  "needs-elevation": "System packages are needed",
  repairing: "Repairing the Vozev studio",
  "repair-error": "The studio needs a repair",
  error: "Vozev could not start",
};

/** Holds the install location between renders; fetched once per set-up screen. */
let installLocation: InstallLocation | null = null;
let installLocationAsked = false;
let note: string | null = null;

function changeLocation(
  ctx: ScreenContext,
  cmd: "choose_studio_install_location" | "reset_studio_install_location",
): void {
  note = null;
  ctx.shell
    .call(cmd)
    .then((l) => {
      if (l) installLocation = l;
    })
    .catch((e) => {
      note = rejectionText(e);
    })
    .finally(() => ctx.store.changed());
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

  // A button that starts something new: the note about an earlier action goes, so the screen
  // shows that something happened.
  const step = (label: string, work: () => Promise<void>, primary = false) =>
    h(
      "button",
      {
        class: primary ? "primary" : undefined,
        onclick: () => {
          note = null;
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
  if (status === "error") actions.push(step("Try again", () => backend.start(), true));
  if (status === "needs-elevation" && store.elevation) {
    actions.push(
      step("Install packages", () => backend.installElevated(), true),
      step("Cancel", () => backend.cancelElevation()),
    );
  }
  actions.push(
    h(
      "button",
      {
        onclick: async () => {
          note = await ctx.copySupportReport();
          store.changed();
        },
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

  const previousLog = host.querySelector(".log");
  host.replaceChildren(
    h(
      "main",
      { class: "setup", "data-status": status },
      h("h1", {}, HEADINGS[status] ?? "Vozev"),
      status === "not-installed" &&
        h("p", {}, "Vozev runs its studio on this computer. Install it to get started."),
      store.error && h("p", { class: "error", role: "alert" }, store.error),
      store.diskFull && h("p", { class: "hint" }, DISK_FULL_HINT),
      status === "needs-elevation" &&
        store.elevation &&
        h(
          "div",
          {},
          h("p", {}, "These system packages must be installed with administrator rights:"),
          h("ul", { class: "packages" }, ...store.elevation.packages.map((p) => h("li", {}, p))),
        ),
      busy && stepText && h("p", { class: "step" }, stepText),
      busy && store.progressDetail && h("p", { class: "detail" }, store.progressDetail),
      busy && h("progress", { "aria-label": "Progress" }),
      h("div", { class: "actions" }, ...actions),
      note && h("p", { class: "note", role: "status" }, note),
      installLocationBlock,
      store.setupLog.all().length > 0 && logView(store.setupLog.all(), "Set-up log", previousLog),
    ),
  );
}
