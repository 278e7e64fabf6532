import { rejectionText, type GpuRendering, type GpuRenderingStatus, type Shell } from "../shell/host";

/**
 * The shell's own settings as the application screen offers them: closing the window to the tray,
 * launching at login and GPU rendering. Each value is what the shell answered last; a change the
 * shell refused keeps the old value and says why.
 */
export class ShellSettings {
  closeToTray: boolean | null = null;
  launchAtLogin: boolean | null = null;
  gpu: GpuRenderingStatus | null = null;
  /** The last sentence to show about a change, or null. */
  message: string | null = null;
  private loading: Promise<void> | null = null;

  constructor(
    private readonly shell: Shell,
    private readonly changed: () => void,
  ) {}

  /** Reads the three settings once; later calls wait for the same read. */
  load(): Promise<void> {
    this.loading ??= Promise.all([
      this.shell.call("get_close_to_tray").then((v) => (this.closeToTray = v === true), () => {}),
      this.shell.call("get_launch_at_login").then((v) => (this.launchAtLogin = v === true), () => {}),
      this.shell.call("get_gpu_rendering").then((v) => (this.gpu = v), () => {}),
    ]).then(() => this.changed());
    return this.loading;
  }

  setCloseToTray(enabled: boolean): Promise<void> {
    return this.apply(async () => {
      this.closeToTray = (await this.shell.call("set_close_to_tray", { enabled })) === true;
    });
  }

  setLaunchAtLogin(enabled: boolean): Promise<void> {
    return this.apply(async () => {
      // The answer is the state read back, which may differ from the request.
      this.launchAtLogin = (await this.shell.call("set_launch_at_login", { enabled })) === true;
      if (this.launchAtLogin !== enabled) {
        this.message = enabled
          ? "Launch at login could not be switched on."
          : "Launch at login could not be switched off.";
      }
    });
  }

  setGpuRendering(value: GpuRendering): Promise<void> {
    return this.apply(async () => {
      this.gpu = await this.shell.call("set_gpu_rendering", { value });
    });
  }

  /** Restarts the application so that the stored GPU setting comes into force. */
  relaunch(): Promise<void> {
    return this.apply(async () => {
      const started = await this.shell.call("relaunch_to_apply_gpu_rendering");
      if (started !== true) this.message = "A restart is already being confirmed.";
    });
  }

  private async apply(change: () => Promise<void>): Promise<void> {
    this.message = null;
    try {
      await change();
    } catch (e) {
      this.message = rejectionText(e) || "The setting could not be changed.";
    }
    this.changed();
  }
}
