import type { Shell } from "../shell/host";

const MAIN = { label: "main" };

/** Window sizes in logical pixels. */
export const layoutSizes = {
  setup: { width: 760, height: 560 },
  /** The application's first size: this share of the monitor's work area, within the bounds. */
  appShare: 0.8,
  appMin: { width: 960, height: 640 },
  appMax: { width: 1600, height: 1000 },
};

export type LayoutMode = "setup" | "app";

/**
 * Lays the main window out for the set-up screen or the application, and shows it once laid
 * out unless the process was launched hidden.
 */
export class WindowLayout {
  private launchedHidden: Promise<boolean> | null = null;
  private focusedOnce = false;
  private mode: LayoutMode | null = null;

  constructor(private readonly shell: Shell) {}

  /** Called on the window's focus notifications: once focused, the window counts as shown. */
  noteFocus(focused: boolean): void {
    if (focused) this.focusedOnce = true;
  }

  async wasLaunchedHidden(): Promise<boolean> {
    if (this.focusedOnce) return false;
    this.launchedHidden ??= this.shell.call("was_launched_hidden").then(
      (v) => v === true,
      () => false,
    );
    const hidden = await this.launchedHidden;
    return hidden && !this.focusedOnce;
  }

  async apply(mode: LayoutMode): Promise<void> {
    if (this.mode === mode) return;
    this.mode = mode;
    try {
      if (mode === "setup") await this.layOutSetup();
      else await this.layOutApp();
    } catch {
      // A layout that failed still leaves a usable window.
      await this.shell.call("plugin:window|set_resizable", { ...MAIN, value: true }).catch(() => {});
    }
    if (!(await this.wasLaunchedHidden())) {
      await this.shell.call("plugin:window|show", MAIN).catch(() => {});
    }
  }

  private async layOutSetup(): Promise<void> {
    const s = this.shell;
    await s.call("reset_app_window_layout_initialized");
    await s.call("plugin:window|unmaximize", MAIN);
    await s.call("plugin:window|set_size_constraints", { ...MAIN, constraints: null });
    await s.call("plugin:window|set_resizable", { ...MAIN, value: true });
    await s.call("plugin:window|set_size", { ...MAIN, ...layoutSizes.setup });
    await s.call("plugin:window|center", MAIN);
  }

  private async layOutApp(): Promise<void> {
    const s = this.shell;
    const [initialized, saved] = await Promise.all([
      s.call("has_initialized_app_window_layout"),
      s.call("has_saved_window_state"),
    ]);
    await s.call("plugin:window|set_resizable", { ...MAIN, value: true });
    if (initialized === true && saved === true) {
      const restoredByShell = await s.call("take_native_layout_restored");
      if (restoredByShell !== true) await s.call("plugin:window-state|restore_state", MAIN);
    } else {
      const area = await s.call("plugin:window|current_monitor", MAIN);
      const { width, height } = fitToArea(area?.width ?? 0, area?.height ?? 0);
      await s.call("plugin:window|set_size", { ...MAIN, width, height });
      await s.call("plugin:window|center", MAIN);
    }
    await s.call("mark_app_window_layout_initialized");
  }
}

/** The application's size on a work area; an unknown area gives the smallest size. */
export function fitToArea(areaWidth: number, areaHeight: number): { width: number; height: number } {
  const { appShare, appMin, appMax } = layoutSizes;
  const clamp = (v: number, lo: number, hi: number, room: number) =>
    Math.round(Math.min(Math.max(v, lo), hi, room > 0 ? room : lo));
  return {
    width: clamp(areaWidth * appShare, appMin.width, appMax.width, areaWidth),
    height: clamp(areaHeight * appShare, appMin.height, appMax.height, areaHeight),
  };
}
