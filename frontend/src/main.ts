import "./style.css";
import { initialBackendAddress } from "./app/backend-address";
import { BackendController } from "./app/backend";
import { backendRefresher, DesktopSignIn, SIGN_IN_FAILED_EVENT } from "./app/auth";
import { DeepLinkRouter } from "./app/deep-links";
import { DesktopUpdater } from "./app/desktop-update";
import { listenToShell } from "./app/events";
import { NativeFiles } from "./app/native-files";
import { AppStore } from "./app/store";
import { copySupportReport, refreshRedactionContext } from "./app/support-report";
import { WindowLayout } from "./app/window-layout";
import { renderSetup } from "./screens/setup-screen";
import type { ScreenContext } from "./screens/context";
import { deferWhilePressed, h, keepingFocus } from "./screens/dom";
import { followDesktopColorScheme, mountTitleBar } from "./screens/title-bar";
import { hostApi, runningInShell, Shell } from "./shell/host";

/** Fired once the first real screen is drawn; the reload snapshot overlay waits for it. */
const SHELL_READY_EVENT = "vozev:app-shell-ready";

function safeStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

const root = document.getElementById("root")!;
const shell = new Shell(hostApi());
const inShell = runningInShell();
const storage = safeStorage();
const store = new AppStore(shell, initialBackendAddress(inShell, window.location.origin));
let version: string | null = null;

function navigate(path: string): void {
  if (window.location.pathname + window.location.search !== path) {
    window.history.pushState(null, "", path);
  }
  store.changed();
}
window.addEventListener("popstate", () => store.changed());

const signIn = new DesktopSignIn({
  shell,
  storage,
  navigate,
  refresh: backendRefresher(() => store.address, storage),
  raise: (e) => window.dispatchEvent(e),
  onSession: (signedIn) => {
    store.session = signedIn ? "signed-in" : "none";
    store.changed();
    // A sign-in may have made the desktop secret: the window's own report must know it.
    void refreshRedactionContext(shell, store);
  },
});
// Fetched ahead, so that a report of the window's own is redacted well even when the shell no
// longer answers by the time it is asked for.
if (inShell) void refreshRedactionContext(shell, store);
let signInFailure: string | null = null;
window.addEventListener(SIGN_IN_FAILED_EVENT, (e) => {
  signInFailure = (e as CustomEvent<string>).detail;
  store.changed();
});

const backend = new BackendController({
  shell,
  store,
  storage,
  onReady: () => {
    if (store.session === "none") store.session = "signing-in";
    store.changed();
    void signIn.signIn();
  },
});
const updater = new DesktopUpdater(shell);
const layout = new WindowLayout(shell);

const files = new NativeFiles(shell, () => store.changed());

const ctx: ScreenContext = {
  shell,
  store,
  backend,
  updater,
  files,
  inShell,
  navigate,
  storage,
  refreshSignIn: () => signIn.signIn(true),
  copySupportReport: () => copySupportReport(shell, store, version, storage),
};

type AppScreen = typeof import("./screens/app-screen");
let appScreen: AppScreen | null = null;
// Why the application screen's code could not be loaded, once that happened: the window then says
// so instead of waiting for it.
let appScreenFailure: string | null = null;
const loadAppScreen = () =>
  import("./screens/app-screen").then(
    (m) => {
      appScreen = m;
      appScreenFailure = null;
      return m;
    },
    (error: unknown) => {
      appScreenFailure = error instanceof Error ? error.message : String(error);
      throw error;
    },
  );

function renderSignedOut(): void {
  root.replaceChildren(
    h(
      "main",
      { class: "signed-out" },
      h("h1", {}, window.location.pathname === "/change-password" ? "Change your password" : "Signed out"),
      h(
        "p",
        {},
        window.location.pathname === "/change-password"
          ? "The studio asks for a new password. Change it in the studio's account settings, then sign in again."
          : "This window is signed out of the Vozev studio.",
      ),
      h(
        "div",
        { class: "actions" },
        h(
          "button",
          {
            class: "primary",
            onclick: async () => {
              await shell.call("desktop_clear_signed_out").catch(() => {});
              navigate("/chat");
              await signIn.signIn(true);
            },
          },
          "Sign in on this computer",
        ),
      ),
    ),
  );
}

let announced = false;
/** Loads the application screen if it is not there yet and draws again once it is. */
function readyAppScreen(): Promise<void> {
  if (appScreen) return Promise.resolve();
  return loadAppScreen().then(
    () => store.changed(),
    () => store.changed(),
  );
}

function renderAppScreenFailure(why: string): void {
  root.replaceChildren(
    h(
      "main",
      { class: "load-failed" },
      h("h1", {}, "BRIX Bot could not open its application screen"),
      h(
        "p",
        { class: "error", role: "alert" },
        `Its code did not load (${why}). Quit BRIX Bot and start it again; if this keeps happening, reinstall it.`,
      ),
    ),
  );
}

function render(): void {
  const setup = store.showsSetup;
  const signedOut = window.location.pathname === "/login" || window.location.pathname === "/change-password";
  if (!setup && !signedOut && !appScreen && appScreenFailure !== null) {
    if (inShell && store.status !== "checking") void layout.apply("app");
    renderAppScreenFailure(appScreenFailure);
    return;
  }
  if (!setup && !signedOut && !appScreen) {
    // The application screen is loaded when a screen first needs it, so the set-up screen never
    // waits for it. While the preflight is out the shell's window is hidden and nothing is
    // needed yet; the window's layout waits for the screen, so it never shows this placeholder.
    root.replaceChildren(h("main", { class: "checking" }, h("p", {}, "Checking the backend…")));
    if (!inShell || store.status !== "checking") void readyAppScreen();
    return;
  }
  if (inShell && store.status !== "checking") void layout.apply(setup ? "setup" : "app");
  if (setup) {
    appScreen?.hideBrowser();
    renderSetup(ctx, root);
  } else if (signedOut) {
    appScreen?.hideBrowser();
    renderSignedOut();
  } else if (appScreen) {
    appScreen.renderApp(ctx, root);
    if (store.status !== "checking") store.appShown = true;
  }
  if (signInFailure) {
    root.querySelector("main")?.prepend(h("p", { class: "error", role: "alert" }, signInFailure));
  }
  if (!announced) {
    announced = true;
    requestAnimationFrame(() => window.dispatchEvent(new Event(SHELL_READY_EVENT)));
    if (inShell) void shell.call("renderer_ready").catch(() => {});
  }
}
store.subscribe(deferWhilePressed(() => keepingFocus(root, render)));

async function start(): Promise<void> {
  if (!inShell) {
    // In a plain browser the backend serves this page; there is nothing to start.
    await loadAppScreen().catch(() => {});  // render() says why, if it failed
    render();
    store.setStatus("running");
    return;
  }
  // The window has no frame of the desktop's: the page draws it, above every screen.
  mountTitleBar(shell);
  followDesktopColorScheme(document, storage);
  render();
  version = await shell.call("plugin:app|version").catch(() => null);
  await shell.listen<boolean>("window://focus", (focused) => layout.noteFocus(focused === true));
  await listenToShell(shell, store, backend);
  // Files handed over before the window was ready wait in the shell until drained here.
  await files.start();
  let startup = true;
  const links = new DeepLinkRouter({
    shell,
    navigate,
    screenHandler: () => (appScreen ? (l) => appScreen!.handleLinks(l, startup) : null),
    prepareScreen: readyAppScreen,
  });
  await links.start();
  startup = false;
  await backend.preflight();
}

void start();
