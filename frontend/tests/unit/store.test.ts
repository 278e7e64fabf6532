import { describe, expect, it } from "vitest";
import { initialBackendAddress, portOf } from "../../src/app/backend-address";
import { AppStore, type BackendStatus } from "../../src/app/store";
import { fakeShell } from "./fake-shell";

describe("which screen a status shows", () => {
  it.each<[BackendStatus, boolean, boolean]>([
    ["checking", false, false],
    ["not-installed", false, true],
    ["installing", false, true],
    ["install-error", false, true],
    ["needs-elevation", false, true],
    ["repairing", false, true],
    ["repair-error", false, true],
    ["starting", false, false],
    ["running", false, false],
    ["stopped", false, false],
    ["error", false, true],
    ["error", true, false],
  ])("%s (application shown before: %s) shows the set-up screen: %s", (status, appShown, setup) => {
    const store = new AppStore(fakeShell().shell);
    store.status = status;
    store.appShown = appShown;
    expect(store.showsSetup).toBe(setup);
  });
});

describe("backend address", () => {
  it("knows no port until one is learnt, in the shell only", () => {
    const store = new AppStore(fakeShell().shell, initialBackendAddress(true, "brix://localhost"));
    expect(store.address).toBe("http://127.0.0.1:0");
    expect(store.port).toBeNull();
    store.setPort(8890);
    expect(store.port).toBe(8890);
    expect(initialBackendAddress(false, "http://studio.test:8000")).toBe("http://studio.test:8000");
  });

  it.each([
    ["http://127.0.0.1:65535", 65535],
    ["http://127.0.0.1:65536", null],
    ["http://127.0.0.1", null],
    ["not an address", null],
  ])("%s carries port %s", (address, port) => {
    expect(portOf(address)).toBe(port);
  });
});

describe("the window's session", () => {
  it("belongs to the backend it was made with", () => {
    const store = new AppStore(fakeShell().shell);
    store.setPort(8888);
    store.session = "signed-in";
    store.setPort(8888);
    expect(store.session).toBe("signed-in");
    store.setPort(8890);
    expect(store.session).toBe("none");
    store.session = "signed-in";
    store.clearPort();
    expect(store.session).toBe("none");
  });
});
