import { describe, expect, it } from "vitest";
import { DRAG_DROP_EVENT, INTENT_EVENT, NativeFiles } from "../../src/app/native-files";
import type { NativeIntent } from "../../src/shell/host";
import { fakeShell, settle } from "./fake-shell";

function intent(id: string, kind: NativeIntent["kind"], label: string, sourceKind: NativeIntent["sourceKind"] = "drop"): NativeIntent {
  return {
    id,
    kind,
    sourceKind,
    displayLabel: label,
    path: {
      token: `tok-${id}`,
      kind,
      displayLabel: label,
      allowedOperations: ["reveal"],
      expiresAtMs: 0,
      sizeBytes: 1,
      modifiedMs: 1,
    },
  };
}

describe("files from this computer", () => {
  it("drains the waiting intents at start and again when the shell says more arrived", async () => {
    const { host, shell } = fakeShell();
    let batch = [intent("1", "model", "a.gguf", "file-association")];
    host.on("drain_native_intents", () => {
      const out = batch;
      batch = [];
      return out;
    });
    const files = new NativeFiles(shell, () => {});
    await files.start();
    expect(files.files.map((f) => f.displayLabel)).toEqual(["a.gguf"]);
    batch = [intent("2", "dataset", "b.csv", "file-association")];
    host.fire(INTENT_EVENT);
    await settle();
    expect(files.files.map((f) => f.displayLabel)).toEqual(["b.csv", "a.gguf"]);
  });

  it("registers each dropped path by its kind and says which ones the shell refused", async () => {
    const { host, shell } = fakeShell();
    host.answer("drain_native_intents", []);
    host.on("register_native_model_path", (a) => intent("m", "model", String((a as { path: string }).path).split("/").pop()!));
    host.answer("register_native_dataset_path", intent("d", "dataset", "rows.jsonl"));
    host.reject("register_native_attachment_path", "Attachments must come from a file dropped on the window.");
    const files = new NativeFiles(shell, () => {});
    await files.start();
    host.fire(DRAG_DROP_EVENT, { type: "over", paths: [] });
    host.fire(DRAG_DROP_EVENT, { type: "drop", paths: ["/data/Model.Q4.GGUF", "/data/rows.jsonl", "/data/notes.exe"] });
    await settle();
    expect(host.calls.filter((c) => c.cmd.startsWith("register_")).map((c) => [c.cmd, c.args])).toEqual([
      ["register_native_model_path", { path: "/data/Model.Q4.GGUF" }],
      ["register_native_dataset_path", { path: "/data/rows.jsonl" }],
      ["register_native_attachment_path", { path: "/data/notes.exe" }],
    ]);
    expect(files.files.map((f) => f.displayLabel)).toEqual(["rows.jsonl", "Model.Q4.GGUF"]);
    expect(files.message).toBe("Attachments must come from a file dropped on the window.");
  });

  it("keeps a picked folder, and keeps the old one when the pick is cancelled", async () => {
    const { host, shell } = fakeShell();
    let answer: string | null = "/models";
    host.on("pick_native_model_folder", () => answer);
    const files = new NativeFiles(shell, () => {});
    await files.pickModelFolder();
    answer = null;
    await files.pickModelFolder();
    expect(files.modelFolder).toBe("/models");
    await files.openModelFolder();
    expect(host.callsTo("open_models_dir")[0].args).toEqual({ path: "/models" });
  });
});
