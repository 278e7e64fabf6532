import type { BackendController } from "../app/backend";
import type { DesktopUpdater } from "../app/desktop-update";
import type { AppStore } from "../app/store";
import type { Shell } from "../shell/host";

/** What every screen may use. */
export interface ScreenContext {
  shell: Shell;
  store: AppStore;
  backend: BackendController;
  updater: DesktopUpdater;
  inShell: boolean;
  navigate: (path: string) => void;
  storage: Storage | null;
  /** Signs the window in to the backend again, replacing a sign-in in flight. */
  refreshSignIn: () => Promise<void>;
  /** Copies a support report for the user; resolves to the sentence to show. */
  copySupportReport: () => Promise<string>;
}
