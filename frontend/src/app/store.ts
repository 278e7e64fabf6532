import { Notes } from "./notes";
import { LineRing } from "./ring";
import { SHELL_BACKEND_UNKNOWN, portOf, shellBackendAddress } from "./backend-address";
import type { Shell } from "../shell/host";
import type { RedactionContext } from "../shell/shell-types";
import type { InstallAdvice } from "./backend";

export type BackendStatus =
  | "checking"
  | "not-installed"
  | "installing"
  | "install-error"
  | "needs-elevation"
  | "repairing"
  | "repair-error"
  | "starting"
  | "running"
  | "stopped"
  | "error";

/** The last lines kept of the backend's output and of the set-up log. */
export const LOG_LINES_KEPT = 500;
/** The step counter's value once the installer reports completion. */
export const INSTALL_FINISHED_STEP = 999;

export interface ElevationRequest {
  for: "install" | "repair";
  packages: string[];
}

/** The labels of the buttons that start the backend again, on each screen; errors name them. */
export const START_AGAIN_LABELS = { setup: "Try again", app: "Start" } as const;

/**
 * The front end's record of the backend and the set-up. Every status it sets goes to the shell
 * so the tray's server item can follow it; the initial "checking" is never sent.
 */
export class AppStore {
  status: BackendStatus = "checking";
  error: string | null = null;
  /** Shown under an install error when the disk ran full. */
  diskFull = false;
  address: string;
  external = false;
  /** Set when the start waiter has been told the start failed; ends the wait. */
  startAbandoned = false;
  startTimeoutReported = false;
  elevation: ElevationRequest | null = null;
  installStep = 0;
  installStepTexts = new Set<string>();
  progressDetail: string | null = null;
  readonly serverLog = new LineRing(LOG_LINES_KEPT);
  readonly setupLog = new LineRing(LOG_LINES_KEPT);
  /** Becomes true once the application (not the set-up screen) has been shown. */
  appShown = false;
  /** The window's session with the backend on the current port. */
  session: "none" | "signing-in" | "signed-in" = "none";
  /**
   * Runs of the installer and of the repair since the last that succeeded: a failure after a
   * Retry says that it failed again.
   */
  readonly tries = { install: 0, repair: 0 };
  /** How the system packages are installed, once the user asked to see it. */
  elevationAdvice: InstallAdvice | null = null;
  /** How the user's actions went, one note per kind of action. */
  readonly notes = new Notes(() => this.changed());
  /**
   * The shell's redaction context as last fetched, for a report of the window's own made when the
   * shell no longer answers.
   */
  redactionContext: RedactionContext | null = null;

  private listeners = new Set<() => void>();
  private portWaiters = new Set<() => void>();

  constructor(
    private readonly shell: Shell,
    initialAddress: string = SHELL_BACKEND_UNKNOWN,
  ) {
    this.address = initialAddress;
  }

  get port(): number | null {
    return portOf(this.address);
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  changed(): void {
    for (const l of [...this.listeners]) l();
  }

  setStatus(status: BackendStatus, error: string | null = null): void {
    this.status = status;
    this.error = error;
    if (status !== "install-error") this.diskFull = false;
    // The tray only mirrors the status: a failure to tell it changes nothing here.
    this.shell.call("set_tray_server_status", { status }).catch(() => {});
    this.changed();
  }

  fail(message: string): void {
    this.setStatus("error", message);
  }

  setPort(port: number): void {
    const address = shellBackendAddress(port);
    // A session belongs to the backend it was made with.
    if (address !== this.address) this.session = "none";
    this.address = address;
    for (const wake of [...this.portWaiters]) wake();
    this.changed();
  }

  clearPort(): void {
    this.address = SHELL_BACKEND_UNKNOWN;
    this.session = "none";
    this.changed();
  }

  /** Lets a waiter be woken as soon as a port arrives instead of at its next check. */
  onPort(wake: () => void): () => void {
    this.portWaiters.add(wake);
    return () => this.portWaiters.delete(wake);
  }

  /**
   * The button that starts the backend again where an error is shown: the set-up screen shows
   * errors until the application screen has been shown once, and that one from then on.
   */
  get startAgainLabel(): string {
    return this.appShown ? START_AGAIN_LABELS.app : START_AGAIN_LABELS.setup;
  }

  /** True when the set-up screen stands in place of the application. */
  get showsSetup(): boolean {
    switch (this.status) {
      case "not-installed":
      case "installing":
      case "install-error":
      case "needs-elevation":
      case "repairing":
      case "repair-error":
        return true;
      case "error":
        return !this.appShown;
      default:
        return false;
    }
  }
}
