import { describe, expect, it } from "vitest";
import { WindowLayout } from "../../src/app/window-layout";
import { fakeShell } from "./fake-shell";

describe("window layout", () => {
  it.each([
    ["restored by the shell", true, true, true, false],
    ["restored by the page", true, true, false, true],
    ["first start", false, true, false, false],
  ])("%s", async (_name, initialized, saved, restoredByShell, restoresState) => {
    const { host, shell } = fakeShell();
    host.answer("has_initialized_app_window_layout", initialized);
    host.answer("has_saved_window_state", saved);
    host.answer("take_native_layout_restored", restoredByShell);
    host.answer("plugin:window|current_monitor", { x: 0, y: 0, width: 1920, height: 1080 });
    await new WindowLayout(shell).apply("app");
    expect(host.callsTo("plugin:window-state|restore_state")).toHaveLength(restoresState ? 1 : 0);
    expect(host.callsTo("plugin:window|set_size").length).toBe(initialized && saved ? 0 : 1);
    const order = host.commands();
    expect(order.at(-1)).toBe("plugin:window|show");
    expect(order.indexOf("mark_app_window_layout_initialized")).toBeGreaterThan(order.indexOf("plugin:window|set_resizable"));
  });

  it("does not show a window launched hidden until it has been focused", async () => {
    const { host, shell } = fakeShell();
    host.answer("was_launched_hidden", true);
    const layout = new WindowLayout(shell);
    await layout.apply("setup");
    expect(host.callsTo("plugin:window|show")).toHaveLength(0);
    expect(host.commands()[0]).toBe("reset_app_window_layout_initialized");
    layout.noteFocus(true);
    await layout.apply("app");
    expect(host.callsTo("plugin:window|show")).toHaveLength(1);
    expect(host.callsTo("was_launched_hidden")).toHaveLength(1);
  });

  it("leaves a resizable, shown window when the layout fails", async () => {
    const { host, shell } = fakeShell();
    host.reject("has_saved_window_state", "window state unreadable");
    await new WindowLayout(shell).apply("app");
    expect(host.callsTo("plugin:window|set_resizable").at(-1)?.args).toEqual({ label: "main", value: true });
    expect(host.callsTo("plugin:window|show")).toHaveLength(1);
    expect(host.callsTo("mark_app_window_layout_initialized")).toHaveLength(0);
  });
});
