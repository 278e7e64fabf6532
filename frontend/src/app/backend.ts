import { rejectionText, type PreflightAnswer, type Shell } from "../shell/host";
import { validPort } from "./backend-address";
import type { AppStore } from "./store";

/** Time limits of the start-up sequence; tests shorten them here. */
export const backendTiming = {
  /** Wait before asking again while another install or update holds the environment. */
  busyRetryMs: 5_000,
  /** Re-asks in a row for a busy environment before giving up. */
  busyRetryLimit: 60,
  /** How often the start waiter looks for a port. */
  startPollMs: 500,
  /** How often an external backend's health is checked. */
  externalHealthMs: 15_000,
  /** Failed health checks in a row after which an external backend counts as gone. */
  externalFailuresAllowed: 3,
  /** A llama runtime repair this recent is not repeated: something keeps undoing it. */
  llamaRepairMemoryMs: 7 * 24 * 60 * 60 * 1000,
};

/** The loopback ports a managed backend may take, the first free one first. */
export const BACKEND_PORTS = { first: 8888, last: 8908 } as const;
export const LLAMA_REPAIR_KEY = "vozev-llama-runtime-repair";
const LLAMA_RUNTIME_REASONS = new Set([
  "llama_runtime_dir_missing",
  "llama_runtime_payload_incomplete",
  "llama_runtime_binaries_missing",
  "llama_runtime_incomplete",
]);

export const messages = {
  attachedWithoutPort: "Desktop preflight found a backend without a port.",
  ownedWithoutPort: "Desktop preflight found an owned backend without a port.",
  externalGone: "External server is no longer responding",
  busyTooLong:
    "Another Vozev install or update, such as `vozev studio update` in a terminal, is still running. Retry once it finishes.",
  alreadyRunning:
    "Managed server is already running but did not report a port. Restart Vozev and try again.",
  crashed: "Server stopped unexpectedly",
  startTimeout: "The Vozev backend did not start in time",
  antivirusHint:
    "The llama.cpp runtime was repaired recently and is incomplete again. Security software may be removing its files: allow the Vozev studio folder in your antivirus, then choose Repair.",
  installMissing:
    "The installer finished, but the Vozev studio is not there. Open the logs folder to read the installer's log, then choose Retry.",
};

/** "8888", "8888–8890", "8888, 8890–8892": ports in order, runs of neighbours joined. */
export function portList(ports: readonly number[]): string {
  const runs: string[] = [];
  for (let i = 0; i < ports.length; ) {
    let j = i;
    while (j + 1 < ports.length && ports[j + 1] === ports[j] + 1) j++;
    runs.push(j === i ? String(ports[i]) : `${ports[i]}–${ports[j]}`);
    i = j + 1;
  }
  return runs.join(", ");
}

/** `startButton`: the label of the button that starts the backend again where the text shows. */
export function portsTakenMessage(taken: readonly number[], startButton: string): string {
  return (
    `Every port the Vozev backend may use is taken by another program (${portList(taken)}). ` +
    `Quit what listens there, such as another user's Vozev studio or a Jupyter server, then choose ${startButton}.`
  );
}

/** What the shell says about the system packages the installer needs: its advice and the command. */
export interface InstallAdvice {
  text: string;
  command: string | null;
}

/** Takes the install command out of the shell's answer, so the screen can show it and copy it. */
export function installAdvice(answer: string): InstallAdvice {
  const at = answer.search(/sudo apt-get install /);
  if (at < 0) return { text: answer, command: null };
  const text = answer.slice(0, at).replace(/[\s:]+$/, "");
  return { text: text ? `${text}:` : "Run this command in a terminal, then choose Retry:", command: answer.slice(at).trim() };
}

export function staleMessage(disposition: string, reason: string | null | undefined): string {
  const what = disposition === "owned_stale" ? "The running Vozev backend" : "The Vozev install";
  const why = reason ? ` (${reason})` : "";
  return `${what} is out of date or incomplete${why}. Repair the install from the set-up screen, then restart Vozev.`;
}

export function conflictMessage(reason: string | null | undefined, port?: number | null): string {
  const r = reason ?? "";
  if (r === "other_user_backend_active") {
    const on = validPort(port) ? ` on port ${port}` : "";
    return `Another user of this computer runs a Vozev backend${on}. It cannot be used or stopped from here: ask that user to quit Vozev, then try again.`;
  }
  if (r.startsWith("desktop_owned_backend_active")) {
    const port = validPort(r.split(":")[1]);
    return port
      ? `Another Vozev window already runs the backend on port ${port}. Close the other Vozev window and try again.`
      : "Another Vozev window already runs the backend. Close the other Vozev window and try again.";
  }
  if (r === "desktop_owned_backend_starting") {
    return "Another Vozev window is starting the backend. Wait for it to finish or close it, then try again.";
  }
  if (r.startsWith("desktop_owned_backend_unmanageable:")) {
    return "A Vozev backend started by another Vozev window cannot be managed from here. Close the other window or stop that backend, then try again.";
  }
  return "A Vozev backend started from a terminal is already running. Stop it, then try again.";
}

/** The reason's text before the first ":". */
function reasonCode(reason: string | null | undefined): string {
  return (reason ?? "").split(":")[0];
}

interface LlamaRepairRecord {
  reason: string;
  repairedAt: number;
}

function readLlamaRepair(storage: Storage | null): LlamaRepairRecord | null {
  try {
    const raw = storage?.getItem(LLAMA_REPAIR_KEY);
    if (!raw) return null;
    const rec = JSON.parse(raw) as Partial<LlamaRepairRecord>;
    return typeof rec.reason === "string" && typeof rec.repairedAt === "number"
      ? (rec as LlamaRepairRecord)
      : null;
  } catch {
    return null;
  }
}

export interface BackendDeps {
  shell: Shell;
  store: AppStore;
  storage: Storage | null;
  now?: () => number;
  /** Called once a backend answers on a port; signs the front end in. */
  onReady?: () => void;
}

/**
 * Drives the backend from the front end's side: the desktop preflight and what each answer
 * leads to, the start waiter, the watch over an external backend, install, repair and stop.
 */
export class BackendController {
  private readonly shell: Shell;
  private readonly store: AppStore;
  private readonly now: () => number;
  private timers = new Set<ReturnType<typeof setTimeout>>();
  private healthTimer: ReturnType<typeof setInterval> | null = null;
  /** Bumped whenever a new sequence starts, so older waits stand down. */
  private generation = 0;

  constructor(private readonly deps: BackendDeps) {
    this.shell = deps.shell;
    this.store = deps.store;
    this.now = deps.now ?? Date.now;
  }

  dispose(): void {
    this.generation++;
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    this.stopHealthWatch();
  }

  private later(ms: number, fn: () => void): void {
    const t = setTimeout(() => {
      this.timers.delete(t);
      fn();
    }, ms);
    this.timers.add(t);
  }

  /**
   * Runs the desktop preflight and acts on its answer. After an install that reported success, an
   * answer that there is no install means that the installer left none.
   */
  async preflight(options: { afterBusyWait?: boolean; busyRetries?: number; afterInstall?: boolean } = {}): Promise<void> {
    const gen = ++this.generation;
    let answer: PreflightAnswer;
    try {
      answer = await this.shell.call("desktop_preflight");
    } catch (e) {
      this.store.fail(rejectionText(e) || "Desktop preflight failed.");
      return;
    }
    if (gen !== this.generation) return;
    if (!answer || typeof answer !== "object") {
      this.store.fail("Desktop preflight gave no answer. Restart Vozev and try again.");
      return;
    }
    if (options.afterInstall && answer.disposition === "not_installed") {
      this.store.setStatus("install-error", messages.installMissing);
      return;
    }
    await this.act(answer, gen, options.afterBusyWait ?? false, options.busyRetries ?? 0);
  }

  private async act(
    answer: PreflightAnswer,
    gen: number,
    afterBusyWait: boolean,
    busyRetries: number,
  ): Promise<void> {
    const { store } = this;
    switch (answer.disposition) {
      case "attached_ready": {
        const port = validPort(answer.port);
        if (!port) return store.fail(messages.attachedWithoutPort);
        store.external = true;
        store.setPort(port);
        store.setStatus("running");
        this.watchExternal(port);
        this.deps.onReady?.();
        return;
      }
      case "owned_ready": {
        const port = validPort(answer.port);
        if (!port) return store.fail(messages.ownedWithoutPort);
        store.external = false;
        store.setPort(port);
        store.setStatus("running");
        this.deps.onReady?.();
        return;
      }
      case "managed_ready":
        store.external = false;
        return this.startAndWait(gen);
      case "owned_stale":
      case "managed_stale": {
        if (answer.reason === "managed_environment_busy") {
          store.setStatus("starting");
          if (busyRetries >= backendTiming.busyRetryLimit) return store.fail(messages.busyTooLong);
          this.later(backendTiming.busyRetryMs, () => {
            if (gen === this.generation) {
              void this.preflight({ afterBusyWait: true, busyRetries: busyRetries + 1 });
            }
          });
          return;
        }
        if (answer.reason === "managed_environment_updating") {
          store.setStatus("starting");
          this.later(backendTiming.busyRetryMs, () => {
            if (gen === this.generation) void this.preflight({ afterBusyWait: true, busyRetries: 0 });
          });
          return;
        }
        if (answer.can_auto_repair === true) {
          const code = reasonCode(answer.reason);
          if (LLAMA_RUNTIME_REASONS.has(code) && !afterBusyWait) {
            const last = readLlamaRepair(this.deps.storage);
            if (last && this.now() - last.repairedAt < backendTiming.llamaRepairMemoryMs) {
              store.setStatus("repair-error", messages.antivirusHint);
              return;
            }
          }
          return this.repair(code);
        }
        return store.setStatus("repair-error", staleMessage(answer.disposition, answer.reason));
      }
      case "external_conflict":
        return store.fail(conflictMessage(answer.reason, answer.port));
      case "not_installed":
        return store.setStatus("not-installed");
      default:
        return store.fail(`Desktop preflight gave an answer this version does not know: ${String(answer.disposition)}.`);
    }
  }

  /** Starts the managed backend and waits for the shell to announce its port. */
  async startAndWait(gen: number = ++this.generation): Promise<void> {
    const { store } = this;
    store.startAbandoned = false;
    store.startTimeoutReported = false;
    store.clearPort();
    store.setStatus("starting");
    const chosen = await this.freePort();
    if (gen !== this.generation) return;
    if ("taken" in chosen) return store.fail(portsTakenMessage(chosen.taken, store.startAgainLabel));
    try {
      await this.shell.call("start_managed_server", { port: chosen.port });
    } catch (e) {
      const text = rejectionText(e);
      store.fail(text.includes("already running") ? messages.alreadyRunning : text);
      return;
    }
    const port = await this.waitForPort(gen);
    if (port === null || gen !== this.generation) return;
    store.setStatus("running");
    this.deps.onReady?.();
  }

  /**
   * The first of the backend's ports on which nothing listens and no backend process is left,
   * which is what the shell's check answers; the taken ports when there is none. A backend of
   * another install or another program on the first port must not make ours fail to start.
   */
  private async freePort(): Promise<{ port: number } | { taken: number[] }> {
    const taken: number[] = [];
    for (let port: number = BACKEND_PORTS.first; port <= BACKEND_PORTS.last; port++) {
      const gone = await this.shell.call("check_backend_is_gone", { port }).then(
        (answer) => answer === true,
        () => false,
      );
      if (gone) return { port };
      taken.push(port);
    }
    return { taken };
  }

  private waitForPort(gen: number): Promise<number | null> {
    const { store } = this;
    return new Promise((resolve) => {
      let timer: ReturnType<typeof setInterval> | null = null;
      const finish = (value: number | null) => {
        if (timer !== null) clearInterval(timer);
        unwatch();
        resolve(value);
      };
      const check = () => {
        if (gen !== this.generation || store.startAbandoned) return finish(null);
        const port = store.port;
        if (port !== null) finish(port);
      };
      const unwatch = store.onPort(check);
      timer = setInterval(check, backendTiming.startPollMs);
      check();
    });
  }

  private watchExternal(port: number): void {
    this.stopHealthWatch();
    let failures = 0;
    this.healthTimer = setInterval(async () => {
      let healthy = false;
      try {
        healthy = !!(await this.shell.call("check_health", { port }));
      } catch {
        healthy = false;
      }
      failures = healthy ? 0 : failures + 1;
      if (failures >= backendTiming.externalFailuresAllowed) {
        this.stopHealthWatch();
        this.store.clearPort();
        this.store.fail(messages.externalGone);
      }
    }, backendTiming.externalHealthMs);
  }

  private stopHealthWatch(): void {
    if (this.healthTimer !== null) clearInterval(this.healthTimer);
    this.healthTimer = null;
  }

  /** Repairs the managed install; progress and the outcome arrive as events. */
  async repair(reason = "", forceInstaller = false): Promise<void> {
    const { store } = this;
    store.setupLog.clear();
    store.progressDetail = null;
    store.tries.repair += 1;
    store.setStatus("repairing");
    if (LLAMA_RUNTIME_REASONS.has(reason)) {
      try {
        this.deps.storage?.setItem(
          LLAMA_REPAIR_KEY,
          JSON.stringify({ reason, repairedAt: this.now() } satisfies LlamaRepairRecord),
        );
      } catch {
        // Without storage the next stale answer simply repairs again.
      }
    }
    try {
      await this.shell.call("start_managed_repair", { forceInstaller });
    } catch (e) {
      const text = rejectionText(e);
      // The elevation event drives the screen from here.
      if (text.includes("NEEDS_ELEVATION")) return;
      store.setStatus("repair-error", text);
    }
  }

  /** Installs the managed studio, switching Windows long paths on first when they are off. */
  async install(chatOnly = false): Promise<void> {
    const { store } = this;
    let skipLongPaths = false;
    let longPaths: unknown = false;
    try {
      longPaths = await this.shell.call("windows_long_paths_status");
    } catch {
      longPaths = false;
    }
    if (longPaths === "disabled") {
      let outcome: unknown;
      try {
        outcome = await this.shell.call("enable_windows_long_paths");
      } catch {
        outcome = "failed";
      }
      skipLongPaths = outcome === "declined";
    }
    store.setupLog.clear();
    store.installStep = 0;
    store.installStepTexts.clear();
    store.progressDetail = null;
    store.elevation = null;
    store.elevationAdvice = null;
    store.tries.install += 1;
    store.setStatus("installing");
    try {
      await this.shell.call("start_install", { skipLongPaths, chatOnly });
    } catch (e) {
      const text = rejectionText(e);
      if (text.includes("NEEDS_ELEVATION")) return;
      store.setStatus("install-error", text);
    }
  }

  /**
   * Asks the shell how the system packages the installer needs are installed; the screen shows
   * its advice and the command. A shell that installed them itself goes straight on.
   */
  async showInstallCommand(): Promise<void> {
    const request = this.store.elevation;
    if (!request) return;
    try {
      await this.shell.call("install_system_packages", { packages: request.packages });
    } catch (e) {
      this.store.elevationAdvice = installAdvice(
        rejectionText(e) || "Install the system packages listed above with your package manager, then choose Retry.",
      );
      this.store.changed();
      return;
    }
    await this.retryAfterElevation();
  }

  /** Runs the install or the repair that asked for the system packages again. */
  retryAfterElevation(): Promise<void> {
    const request = this.store.elevation;
    this.store.elevation = null;
    this.store.elevationAdvice = null;
    return request?.for === "repair" ? this.repair() : this.install();
  }

  async cancelElevation(): Promise<void> {
    const request = this.store.elevation;
    this.store.elevation = null;
    this.store.elevationAdvice = null;
    await this.shell.call("cancel_pending_elevation").catch(() => {});
    this.store.setStatus(
      request?.for === "repair" ? "repair-error" : "install-error",
      "The system packages were not installed, so the set-up could not finish. Choose Retry to try again.",
    );
  }

  async stop(): Promise<void> {
    this.generation++;
    this.stopHealthWatch();
    this.store.startAbandoned = true;
    try {
      await this.shell.call("stop_server");
    } catch (e) {
      this.store.fail(rejectionText(e));
      return;
    }
    this.store.external = false;
    this.store.clearPort();
    this.store.setStatus("stopped");
  }

  /** The start the tray and the start button ask for: preflight decides what a start means. */
  start(): Promise<void> {
    return this.preflight();
  }
}
