import { rejectionText, type DesktopAuthAnswer, type Shell } from "../shell/host";

export const TOKEN_KEY = "vozev_auth_token";
export const REFRESH_KEY = "vozev_auth_refresh_token";
export const MUST_CHANGE_KEY = "vozev_auth_must_change_password";
export const LOGIN_MODE_KEY = "vozev.auth-login-mode.v1";
export const ACCOUNT_KEY = "vozev.browser-account.v1";
/** The page event raised when desktop sign-in fails for a reason the user must see. */
export const SIGN_IN_FAILED_EVENT = "vozev:desktop-sign-in-failed";
export const SIGN_IN_FAILED_DEFAULT =
  "Desktop authentication failed. Update or repair the managed Vozev install, then restart Vozev.";

export type RefreshOutcome = "refreshed" | "unavailable" | "rejected";

export interface SignInDeps {
  shell: Shell;
  storage: Storage | null;
  navigate: (path: string) => void;
  /** Renews the session with the stored refresh token at the backend. */
  refresh: (refreshToken: string) => Promise<RefreshOutcome>;
  raise: (event: CustomEvent<string>) => void;
  /**
   * Told how a sign-in ended: true when the window holds a session with the backend (new tokens,
   * or renewed ones), false when it holds none. A sign-in replaced by a newer one tells nothing.
   */
  onSession?: (signedIn: boolean) => void;
}

/** A stored value, or null when there is none or the storage refuses to be read. */
export function storedValue(storage: Storage | null, key: string): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function set(storage: Storage | null, key: string, value: string | null): void {
  try {
    if (value === null) storage?.removeItem(key);
    else storage?.setItem(key, value);
  } catch {
    // A blocked storage only loses the remembered session.
  }
}

function clearTokens(storage: Storage | null): void {
  set(storage, TOKEN_KEY, null);
  set(storage, REFRESH_KEY, null);
}

/**
 * Desktop sign-in. One call is in flight at a time; a forced call replaces an unforced one that
 * is still running (whose answer is then dropped).
 */
export class DesktopSignIn {
  private inFlight: { forced: boolean; done: Promise<void>; id: number } | null = null;
  private nextId = 0;

  constructor(private readonly deps: SignInDeps) {}

  signIn(force = false): Promise<void> {
    if (this.inFlight && (this.inFlight.forced || !force)) return this.inFlight.done;
    const id = ++this.nextId;
    const done = this.run(id)
      .then((signedIn) => {
        if (signedIn !== null) this.deps.onSession?.(signedIn);
      })
      .finally(() => {
        if (this.inFlight?.id === id) this.inFlight = null;
      });
    this.inFlight = { forced: force, done, id };
    return done;
  }

  private current(id: number): boolean {
    return this.inFlight?.id === id;
  }

  /**
   * Whether the window ends up signed in; null when there is nothing more to tell (a newer
   * sign-in replaced this one, or this one has told already).
   */
  private async run(id: number): Promise<boolean | null> {
    const { shell, storage, navigate } = this.deps;
    let answer: DesktopAuthAnswer;
    try {
      answer = await shell.call("desktop_auth");
    } catch (e) {
      if (!this.current(id)) return null;
      const text = rejectionText(e);
      if (!text.includes("Backend is not ready")) {
        this.deps.raise(
          new CustomEvent(SIGN_IN_FAILED_EVENT, { detail: text || SIGN_IN_FAILED_DEFAULT }),
        );
      }
      return false;
    }
    if (!this.current(id)) return null;
    if (answer && "signed_out" in answer) {
      clearTokens(storage);
      navigate("/login");
      return false;
    }
    if (answer && "login_required" in answer) {
      const refreshToken = storedValue(storage, REFRESH_KEY);
      const outcome = refreshToken ? await this.deps.refresh(refreshToken) : "rejected";
      if (!this.current(id)) return null;
      if (outcome === "refreshed") {
        if (storedValue(storage, MUST_CHANGE_KEY) !== null) navigate("/change-password");
        return true;
      }
      if (outcome === "unavailable") return false;
      clearTokens(storage);
      navigate("/login");
      return false;
    }
    if (answer && typeof answer.access_token === "string") {
      set(storage, TOKEN_KEY, answer.access_token);
      set(storage, REFRESH_KEY, answer.refresh_token);
      set(storage, MUST_CHANGE_KEY, null);
      set(storage, LOGIN_MODE_KEY, "single");
      set(storage, ACCOUNT_KEY, "desktop");
      // Told before the page moves on, so the page it moves to shows the session.
      this.deps.onSession?.(true);
      navigate("/chat");
      return null;
    }
    this.deps.raise(new CustomEvent(SIGN_IN_FAILED_EVENT, { detail: SIGN_IN_FAILED_DEFAULT }));
    return false;
  }
}

/** Renews a session at the backend with the refresh token; the answer's tokens are stored. */
export function backendRefresher(
  baseUrl: () => string,
  storage: Storage | null,
  fetchImpl: typeof fetch = fetch,
): (refreshToken: string) => Promise<RefreshOutcome> {
  return async (refreshToken) => {
    let response: Response;
    try {
      response = await fetchImpl(`${baseUrl()}/api/auth/refresh`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ refresh_token: refreshToken }),
      });
    } catch {
      return "unavailable";
    }
    if (response.status >= 500) return "unavailable";
    if (!response.ok) return "rejected";
    try {
      const body = (await response.json()) as {
        access_token?: unknown;
        refresh_token?: unknown;
        must_change_password?: unknown;
      };
      if (typeof body.access_token !== "string") return "rejected";
      set(storage, TOKEN_KEY, body.access_token);
      if (typeof body.refresh_token === "string") set(storage, REFRESH_KEY, body.refresh_token);
      if (body.must_change_password === true) set(storage, MUST_CHANGE_KEY, "true");
      return "refreshed";
    } catch {
      return "rejected";
    }
  };
}
