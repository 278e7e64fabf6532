import type { BackendController } from "../app/backend";
import type { DesktopUpdater } from "../app/desktop-update";
import type { NativeFiles } from "../app/native-files";
import type { AppStore } from "../app/store";
import type { Shell } from "../shell/host";

/** What every screen may use. */
export interface ScreenContext {
  shell: Shell;
  store: AppStore;
  backend: BackendController;
  updater: DesktopUpdater;
  /** Files and folders of this computer that the shell registered for the window. */
  files: NativeFiles;
  inShell: boolean;
  navigate: (path: string) => void;
  storage: Storage | null;
  /** Signs the window in to the backend again, replacing a sign-in in flight. */
  refreshSignIn: () => Promise<void>;
  /** Copies a support report for the user; resolves to the sentence to show. */
  copySupportReport: () => Promise<string>;
}
