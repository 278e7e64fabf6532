import { describe, expect, it } from "vitest";
import {
  DesktopSignIn,
  LOGIN_MODE_KEY,
  MUST_CHANGE_KEY,
  REFRESH_KEY,
  SIGN_IN_FAILED_DEFAULT,
  TOKEN_KEY,
  type RefreshOutcome,
} from "../../src/app/auth";
import { fakeShell, MemoryStorage } from "./fake-shell";

function signIn(refreshOutcome: RefreshOutcome = "rejected") {
  const { host, shell } = fakeShell();
  const storage = new MemoryStorage();
  const visited: string[] = [];
  const raised: string[] = [];
  const refreshed: string[] = [];
  const sessions: boolean[] = [];
  const s = new DesktopSignIn({
    shell,
    storage,
    navigate: (p) => visited.push(p),
    refresh: async (t) => {
      refreshed.push(t);
      return refreshOutcome;
    },
    raise: (e) => raised.push(e.detail),
    onSession: (signedIn) => sessions.push(signedIn),
  });
  return { host, storage, visited, raised, refreshed, sessions, s };
}

describe("desktop sign-in", () => {
  it("stores the tokens, sets single-user mode and opens the main screen", async () => {
    const t = signIn();
    t.storage.setItem(MUST_CHANGE_KEY, "true");
    t.host.answer("desktop_auth", { access_token: "a1", refresh_token: "r1" });
    await t.s.signIn();
    expect([t.storage.getItem(TOKEN_KEY), t.storage.getItem(REFRESH_KEY)]).toEqual(["a1", "r1"]);
    expect(t.storage.getItem(MUST_CHANGE_KEY)).toBeNull();
    expect(t.storage.getItem(LOGIN_MODE_KEY)).toBe("single");
    expect(t.visited).toEqual(["/chat"]);
    expect(t.sessions).toEqual([true]);
  });

  it.each([
    ["signed out", { signed_out: true }, "rejected" as const, ["/login"], null, false],
    ["login required, refresh works", { login_required: true }, "refreshed" as const, [], "old", true],
    ["login required, backend unavailable", { login_required: true }, "unavailable" as const, [], "old", false],
    ["login required, refresh rejected", { login_required: true }, "rejected" as const, ["/login"], null, false],
  ])("%s", async (_name, answer, outcome, visited, tokenAfter, session) => {
    const t = signIn(outcome);
    t.storage.setItem(TOKEN_KEY, "old");
    t.storage.setItem(REFRESH_KEY, "refresh-old");
    t.host.answer("desktop_auth", answer);
    await t.s.signIn();
    expect(t.visited).toEqual(visited);
    expect(t.storage.getItem(TOKEN_KEY)).toBe(tokenAfter);
    expect(t.sessions).toEqual([session]);
  });

  it("goes to the password change after a refresh while one is pending", async () => {
    const t = signIn("refreshed");
    t.storage.setItem(REFRESH_KEY, "r");
    t.storage.setItem(MUST_CHANGE_KEY, "true");
    t.host.answer("desktop_auth", { login_required: true });
    await t.s.signIn();
    expect(t.refreshed).toEqual(["r"]);
    expect(t.visited).toEqual(["/change-password"]);
  });

  it("raises the failure event except while the backend is not ready", async () => {
    const t = signIn();
    t.host.reject("desktop_auth", "Backend is not ready yet.");
    await t.s.signIn();
    t.host.reject("desktop_auth", "Desktop secret is unreadable.");
    await t.s.signIn();
    t.host.reject("desktop_auth", "");
    await t.s.signIn();
    expect(t.raised).toEqual(["Desktop secret is unreadable.", SIGN_IN_FAILED_DEFAULT]);
  });

  it("keeps one call in flight, and a forced call replaces an unforced one", async () => {
    const t = signIn();
    const pending: Array<(v: unknown) => void> = [];
    t.host.on("desktop_auth", () => new Promise((r) => pending.push(r)));
    const first = t.s.signIn();
    const joined = t.s.signIn();
    expect(pending).toHaveLength(1);
    const forced = t.s.signIn(true);
    expect(pending).toHaveLength(2);
    t.s.signIn(true);
    expect(pending).toHaveLength(2);
    pending[1]({ access_token: "new", refresh_token: "r" });
    pending[0]({ signed_out: true });
    await Promise.all([first, joined, forced]);
    // The replaced call's answer is dropped: no sign-out after the forced sign-in.
    expect(t.visited).toEqual(["/chat"]);
    expect(t.storage.getItem(TOKEN_KEY)).toBe("new");
  });
});
