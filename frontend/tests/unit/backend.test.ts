import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { BackendController, backendTiming, installAdvice, LLAMA_REPAIR_KEY, messages, portList } from "../../src/app/backend";
import { BACKEND_DISK_FULL_HINT, CRASH_REMEDY, DISK_FULL_HINT, diskFullHint, listenToShell } from "../../src/app/events";
import { AppStore } from "../../src/app/store";
import { fakeShell, MemoryStorage, settle, until, type FakeHost } from "./fake-shell";

const saved = { ...backendTiming };

function setup() {
  const { host, shell } = fakeShell();
  const store = new AppStore(shell);
  const storage = new MemoryStorage();
  let ready = 0;
  const backend = new BackendController({
    shell,
    store,
    storage,
    now: () => 1_000_000_000,
    onReady: () => ready++,
  });
  return { host, shell, store, storage, backend, ready: () => ready };
}

function trayStatuses(host: FakeHost): string[] {
  return host.callsTo("set_tray_server_status").map((c) => (c.args as { status: string }).status);
}

beforeEach(() => {
  Object.assign(backendTiming, {
    busyRetryMs: 1,
    busyRetryLimit: 3,
    startPollMs: 1,
    externalHealthMs: 2,
  });
});
afterEach(() => {
  Object.assign(backendTiming, saved);
});

describe("desktop preflight dispositions", () => {
  const cases: Array<{
    name: string;
    answer: Record<string, unknown>;
    status: string;
    error?: string;
    port?: number | null;
    sends?: string;
  }> = [
    { name: "attached with a port", answer: { disposition: "attached_ready", port: 9001 }, status: "running", port: 9001 },
    { name: "attached without a port", answer: { disposition: "attached_ready", port: 0 }, status: "error", error: messages.attachedWithoutPort, port: null },
    { name: "owned with a port", answer: { disposition: "owned_ready", port: 8890 }, status: "running", port: 8890 },
    { name: "owned with port 70000", answer: { disposition: "owned_ready", port: 70000 }, status: "error", error: messages.ownedWithoutPort, port: null },
    { name: "managed ready", answer: { disposition: "managed_ready" }, status: "starting", sends: "start_managed_server" },
    { name: "stale and repairable", answer: { disposition: "managed_stale", reason: "python_missing", can_auto_repair: true }, status: "repairing", sends: "start_managed_repair" },
    { name: "stale and not repairable", answer: { disposition: "owned_stale", reason: "protocol_too_old", can_auto_repair: false }, status: "repair-error" },
    { name: "conflict with a terminal backend", answer: { disposition: "external_conflict", reason: "foreign_backend" }, status: "error" },
    {
      name: "conflict with another window",
      answer: { disposition: "external_conflict", reason: "desktop_owned_backend_active", port: 8888 },
      status: "error",
      error: "Another Vozev window already runs the backend. Close the other Vozev window and try again.",
    },
    {
      name: "conflict with another user's backend",
      answer: { disposition: "external_conflict", reason: "other_user_backend_active", port: 8888 },
      status: "error",
      error: "Another user of this computer runs a Vozev backend on port 8888. It cannot be used or stopped from here: ask that user to quit Vozev, then try again.",
    },
    { name: "not installed", answer: { disposition: "not_installed" }, status: "not-installed" },
  ];

  it.each(cases)("$name", async ({ answer, status, error, port, sends }) => {
    const { host, store, backend } = setup();
    host.answer("desktop_preflight", answer);
    host.answer("check_health", true);
    // A managed start waits for its port; the status is what matters here.
    const done = backend.preflight();
    await settle();
    expect(store.status).toBe(status);
    if (error) expect(store.error).toBe(error);
    if (port !== undefined) expect(store.port).toBe(port);
    if (sends) expect(host.commands()).toContain(sends);
    expect(trayStatuses(host).at(-1)).toBe(status);
    expect(trayStatuses(host)).not.toContain("checking");
    backend.dispose();
    await done;
  });

  it("repairs without the installer and remembers a llama runtime repair", async () => {
    const { host, storage, backend } = setup();
    host.answer("desktop_preflight", {
      disposition: "managed_stale",
      reason: "llama_runtime_binaries_missing: llama-server",
      can_auto_repair: true,
    });
    await backend.preflight();
    expect(host.callsTo("start_managed_repair")[0].args).toEqual({ forceInstaller: false });
    expect(JSON.parse(storage.getItem(LLAMA_REPAIR_KEY)!)).toEqual({
      reason: "llama_runtime_binaries_missing",
      repairedAt: 1_000_000_000,
    });
  });

  it("shows the antivirus hint instead of repairing the llama runtime twice in a week", async () => {
    const { host, store, storage, backend } = setup();
    storage.setItem(
      LLAMA_REPAIR_KEY,
      JSON.stringify({ reason: "llama_runtime_incomplete", repairedAt: 1_000_000_000 - 6 * 86_400_000 }),
    );
    host.answer("desktop_preflight", {
      disposition: "managed_stale",
      reason: "llama_runtime_incomplete",
      can_auto_repair: true,
    });
    await backend.preflight();
    expect(store.status).toBe("repair-error");
    expect(store.error).toBe(messages.antivirusHint);
    expect(host.callsTo("start_managed_repair")).toHaveLength(0);

    // After waiting for a busy environment the repair runs after all.
    await backend.preflight({ afterBusyWait: true });
    expect(host.callsTo("start_managed_repair")).toHaveLength(1);
  });

  it("asks again while the environment is busy, then gives up with the busy sentence", async () => {
    const { host, store, backend } = setup();
    host.answer("desktop_preflight", { disposition: "managed_stale", reason: "managed_environment_busy" });
    await backend.preflight();
    await until(() => store.status === "error");
    expect(store.error).toBe(messages.busyTooLong);
    expect(host.callsTo("desktop_preflight")).toHaveLength(backendTiming.busyRetryLimit + 1);
  });

  it("keeps asking while the environment is being updated, past the busy limit", async () => {
    const { host, store, backend } = setup();
    let asked = 0;
    host.on("desktop_preflight", () =>
      ++asked <= 6
        ? { disposition: "owned_stale", reason: "managed_environment_updating" }
        : { disposition: "owned_ready", port: 8888 },
    );
    await backend.preflight();
    await until(() => store.status === "running");
    expect(asked).toBe(7);
  });

  it("runs the start waiter until the port arrives, then signs in", async () => {
    const { host, store, backend, ready } = setup();
    host.answer("desktop_preflight", { disposition: "managed_ready" });
    const done = backend.preflight();
    await until(() => host.callsTo("start_managed_server").length === 1);
    expect(host.callsTo("start_managed_server")[0].args).toEqual({ port: 8888 });
    expect(store.status).toBe("starting");
    store.setPort(8893);
    await done;
    expect(store.status).toBe("running");
    expect(store.address).toBe("http://127.0.0.1:8893");
    expect(ready()).toBe(1);
  });

  it("starts the backend on the first port where nothing listens, or says which ports are taken", async () => {
    const cases: Array<{ busy: (port: number) => boolean | "rejects"; port: number | null }> = [
      { busy: () => false, port: 8888 },
      // Another program, or another install's backend, on the first port; a failed check counts as taken.
      { busy: (p) => (p === 8889 ? "rejects" : p === 8888), port: 8890 },
      { busy: () => true, port: null },
    ];
    for (const { busy, port } of cases) {
      const { host, store, backend } = setup();
      host.answer("desktop_preflight", { disposition: "managed_ready" });
      host.on("check_backend_is_gone", (args) => {
        const taken = busy((args as { port: number }).port);
        if (taken === "rejects") throw "could not check";
        return !taken;
      });
      const done = backend.preflight();
      if (port === null) {
        await done;
        expect(store.status).toBe("error");
        expect(store.error).toBe(
          "Every port the Vozev backend may use is taken by another program (8888–8908). Quit what listens there, such as another user's Vozev studio or a Jupyter server, then choose Try again.",
        );
        expect(host.callsTo("start_managed_server")).toHaveLength(0);
        continue;
      }
      await until(() => host.callsTo("start_managed_server").length === 1);
      expect(host.callsTo("start_managed_server")[0].args).toEqual({ port });
      expect(host.callsTo("check_backend_is_gone").map((c) => (c.args as { port: number }).port)).toEqual(
        Array.from({ length: port - 8887 }, (_, i) => 8888 + i),
      );
      store.setPort(port);
      await done;
      expect(store.status).toBe("running");
    }
    // Once the application screen has been shown, errors show there, and so does its Start.
    const { host, store, backend } = setup();
    store.appShown = true;
    host.answer("desktop_preflight", { disposition: "managed_ready" });
    host.answer("check_backend_is_gone", false);
    await backend.preflight();
    expect(store.error).toMatch(/then choose Start\.$/);
    expect(portList([8888, 8890, 8891, 8892, 8900])).toBe("8888, 8890–8892, 8900");
  });

  it("says so when the installer reported success but the preflight finds no install", async () => {
    const { host, store, backend } = setup();
    host.answer("desktop_preflight", { disposition: "not_installed" });
    await backend.preflight({ afterInstall: true });
    expect([store.status, store.error]).toEqual(["install-error", messages.installMissing]);
    await backend.preflight();
    expect(store.status).toBe("not-installed");
  });

  it("turns an 'already running' start failure into the restart sentence", async () => {
    const { host, store, backend } = setup();
    host.answer("desktop_preflight", { disposition: "managed_ready" });
    host.reject("start_managed_server", "Managed server already running (pid 42)");
    await backend.preflight();
    expect(store.error).toBe(messages.alreadyRunning);
  });

  it("declares an external backend gone after three failed health checks in a row", async () => {
    const { host, store, backend } = setup();
    let checks = 0;
    host.on("check_health", () => {
      checks++;
      if (checks === 2) return true; // one good answer resets the count
      throw "connection refused";
    });
    host.answer("desktop_preflight", { disposition: "attached_ready", port: 7000 });
    await backend.preflight();
    expect(store.external).toBe(true);
    await until(() => store.status === "error");
    expect(store.error).toBe(messages.externalGone);
    expect(checks).toBe(5);
    expect(host.callsTo("check_health")[0].args).toEqual({ port: 7000 });
    backend.dispose();
  });
});

describe("backend events", () => {
  async function wired() {
    const s = setup();
    const unlisten = await listenToShell(s.shell, s.store, s.backend);
    return { ...s, unlisten };
  }

  it("keeps the start time-out's message when the crash follows it", async () => {
    const { host, store } = await wired();
    host.fire("server-start-timeout", "");
    expect(store.error).toBe(messages.startTimeout);
    host.fire("server-crashed");
    expect(store.error).toBe(messages.startTimeout);

    store.startTimeoutReported = false;
    host.fire("server-crashed");
    expect(store.error).toBe(`${messages.crashed}. ${CRASH_REMEDY}`);
  });

  it("says why the backend ended: the shell's reason and the last error line, redacted", async () => {
    const { host, store } = await wired();
    const killed = "The backend was ended by the system (signal 9, SIGKILL), often because memory ran out.";
    host.fire("server-crashed", killed);
    expect(store.error).toBe(`Server stopped unexpectedly. ${killed} ${CRASH_REMEDY}`);
    for (const line of [
      "Starting the studio API",
      "Could not bind 127.0.0.1:8888 with HF_TOKEN=hf_abcdefghijklmnop set: [Errno 98] Address already in use",
      '{"event": "request_completed", "method": "GET", "path": "/api/health", "status_code": 503}',
    ]) {
      host.fire("server-log", line);
    }
    host.fire("server-crashed", "The backend exited with code 2");
    expect(store.error).toBe(
      "Server stopped unexpectedly. The backend exited with code 2. Its last error: Could not bind 127.0.0.1:8888 with " +
        `HF_TOKEN=<redacted> set: [Errno 98] Address already in use. ${CRASH_REMEDY}`,
    );
  });

  it("gives the disk-full hint in the words of each screen's button", async () => {
    const { host, store } = await wired();
    const cases: Array<[() => void, string | null]> = [
      [() => store.fail("Failed to claim ownership of the backend: No space left on device (os error 28)"), BACKEND_DISK_FULL_HINT],
      [() => store.fail("Failed to spawn backend: Permission denied"), null],
      [() => host.fire("install-failed", { message: "Installation failed.", diskFull: true }), DISK_FULL_HINT],
      [() => host.fire("install-failed", { message: "No space left on device", diskFull: false }), null],
      [() => store.setStatus("repair-error", "cp: error writing 'x': No space left on device"), DISK_FULL_HINT],
      [() => store.setStatus("running"), null],
    ];
    for (const [happen, hint] of cases) {
      happen();
      expect(diskFullHint(store)).toBe(hint);
    }
    host.fire("server-log", "OSError: [Errno 28] No space left on device: '/home/user/.brix-bot/studio/run'");
    host.fire("server-crashed", "The backend exited with code 1.");
    expect(diskFullHint(store)).toBe(BACKEND_DISK_FULL_HINT);
  });

  it("ends a start wait when the backend crashes", async () => {
    const { host, store, backend, ready } = await wired();
    host.answer("desktop_preflight", { disposition: "managed_ready" });
    const done = backend.preflight();
    await until(() => host.callsTo("start_managed_server").length === 1);
    host.fire("server-crashed");
    await done;
    expect(store.status).toBe("error");
    expect(ready()).toBe(0);
  });

  it("counts install steps once each and keeps the last 500 log lines", async () => {
    const { host, store } = await wired();
    for (const step of ["Python", "Python", "Packages"]) host.fire("install-step", step);
    expect(store.installStep).toBe(2);
    host.fire("install-progress-detail", "12 of 40 MB");
    host.fire("install-step", "Models");
    expect(store.installStep).toBe(3);
    expect(store.progressDetail).toBeNull();
    for (let i = 0; i < 520; i++) host.fire("install-progress", `line ${i}`);
    expect(store.setupLog.all()).toHaveLength(500);
    expect(store.setupLog.all()[0]).toBe("line 20");
    host.fire("install-complete");
    expect(store.installStep).toBe(999);
  });

  it("keeps protocol text and the shell's health polls out of the output boxes", async () => {
    const { host, store } = await wired();
    for (const line of ["[TAURI:STEP] Checking this computer", "[TAURI:DIAG] python=/usr/bin/python3", "plain"]) {
      host.fire("install-progress", line);
    }
    host.fire("repair-progress", "[TAURI:STEP] Repairing");
    expect(store.setupLog.all()).toEqual(["Checking this computer", "plain", "Repairing"]);
    host.fire("server-log", "TAURI_PORT=8888");
    host.fire("server-log", '{"event": "request_completed", "method": "GET", "path": "/api/liveness", "status_code": 200}');
    // The sign-in's proof that a wrong secret is refused, then the sign-in itself.
    host.fire("server-log", '{"event": "request_completed", "method": "POST", "path": "/api/auth/desktop-login", "status_code": 401}');
    host.fire("server-log", '{"event": "request_completed", "method": "POST", "path": "/api/auth/desktop-login", "status_code": 200}');
    expect(store.serverLog.all()).toEqual([
      "TAURI_PORT=8888",
      '{"event": "request_completed", "method": "POST", "path": "/api/auth/desktop-login", "status_code": 200}',
    ]);
  });

  it("shows install failures with the disk-full hint and elevation requests", async () => {
    const { host, store } = await wired();
    host.fire("install-failed", { message: "No space left on device", diskFull: true });
    expect([store.status, store.error, store.diskFull]).toEqual(["install-error", "No space left on device", true]);
    host.fire("repair-needs-elevation", ["libgomp1", 7]);
    expect(store.status).toBe("needs-elevation");
    expect(store.elevation).toEqual({ for: "repair", packages: ["libgomp1"] });
    expect(store.diskFull).toBe(false);
  });

  it("shows how to install the system packages, then runs the install again on Retry", async () => {
    const { host, store, backend } = await wired();
    host.fire("install-needs-elevation", ["python3-venv", "libgomp1"]);
    host.reject(
      "install_system_packages",
      "Install these packages with your package manager, then choose Retry: sudo apt-get install python3-venv libgomp1",
    );
    await backend.showInstallCommand();
    expect(store.status).toBe("needs-elevation");
    expect(store.elevationAdvice).toEqual({
      text: "Install these packages with your package manager, then choose Retry:",
      command: "sudo apt-get install python3-venv libgomp1",
    });
    await backend.retryAfterElevation();
    expect(host.callsTo("start_install")).toHaveLength(1);
    expect([store.elevation, store.elevationAdvice]).toEqual([null, null]);
    expect(installAdvice("Install the system packages the installer asked for, then choose Retry.")).toEqual({
      text: "Install the system packages the installer asked for, then choose Retry.",
      command: null,
    });
  });

  it("follows the tray's start and stop requests", async () => {
    const { host, store } = await wired();
    host.answer("desktop_preflight", { disposition: "owned_ready", port: 8888 });
    store.setStatus("stopped");
    host.fire("tray-toggle-server");
    await until(() => store.status === "running");
    host.fire("tray-toggle-server");
    await until(() => store.status === "stopped");
    expect(host.commands()).toContain("stop_server");
    expect(store.port).toBeNull();
  });

  it("shows no error when an install or repair waits for elevation", async () => {
    const { host, store, backend } = await wired();
    host.reject("start_install", "NEEDS_ELEVATION: system packages missing");
    await backend.install();
    expect(store.status).toBe("installing");
    expect(store.error).toBeNull();
    host.reject("start_install", "Installer script is missing.");
    await backend.install();
    expect([store.status, store.error]).toEqual(["install-error", "Installer script is missing."]);
  });

  it("skips long paths in the install only when the user declined them", async () => {
    const cases: Array<[unknown, boolean]> = [["declined", true], ["enabled", false], [Error("x"), false]];
    for (const [outcome, skip] of cases) {
      const { host, backend } = await wired();
      host.answer("windows_long_paths_status", "disabled");
      if (outcome instanceof Error) host.reject("enable_windows_long_paths", "failed");
      else host.answer("enable_windows_long_paths", outcome);
      await backend.install();
      expect(host.callsTo("start_install")[0].args).toEqual({ skipLongPaths: skip, chatOnly: false });
    }
  });
});
