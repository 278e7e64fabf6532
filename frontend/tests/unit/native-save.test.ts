import { describe, expect, it } from "vitest";
import { SAVE_CHUNK_BYTES, saveInChunks } from "../../src/app/native-save";
import { fakeShell } from "./fake-shell";

describe("chunked native save", () => {
  it("sends 8,388,608-byte slices with the save token, then finishes", async () => {
    const { host, shell } = fakeShell();
    host.answer("begin_native_file_save", "tok-1");
    host.answer("finish_native_file_save", { path: "/home/u/export.json" });
    const data = new Uint8Array(2 * SAVE_CHUNK_BYTES + 5);
    data[0] = 1;
    data[SAVE_CHUNK_BYTES] = 2;
    data[2 * SAVE_CHUNK_BYTES] = 3;
    const result = await saveInChunks(shell, "export.json", data);
    expect(result).toEqual({ path: "/home/u/export.json" });
    expect(SAVE_CHUNK_BYTES).toBe(8_388_608);
    const chunks = host.callsTo("append_native_file_save_chunk");
    expect(chunks.map((c) => (c.args as Uint8Array).byteLength)).toEqual([SAVE_CHUNK_BYTES, SAVE_CHUNK_BYTES, 5]);
    expect(chunks.map((c) => (c.args as Uint8Array)[0])).toEqual([1, 2, 3]);
    expect(chunks.every((c) => c.options?.headers?.["x-vozev-save-token"] === "tok-1")).toBe(true);
    expect(host.commands()[0]).toBe("begin_native_file_save");
    expect(host.callsTo("begin_native_file_save")[0].args).toEqual({ fileName: "export.json" });
    expect(host.commands().at(-1)).toBe("finish_native_file_save");
    expect(host.callsTo("cancel_native_file_save")).toHaveLength(0);
  });

  it("cancels on a failed chunk and reports the first failure, even when the cancel fails", async () => {
    const { host, shell } = fakeShell();
    host.answer("begin_native_file_save", "tok-2");
    let n = 0;
    host.on("append_native_file_save_chunk", () => {
      if (++n === 2) throw "Disk full while saving export.json.";
    });
    host.reject("cancel_native_file_save", "already gone");
    await expect(saveInChunks(shell, "export.json", new Uint8Array(3 * SAVE_CHUNK_BYTES))).rejects.toBe(
      "Disk full while saving export.json.",
    );
    expect(host.callsTo("append_native_file_save_chunk")).toHaveLength(2);
    expect(host.callsTo("cancel_native_file_save")[0].args).toEqual({ token: "tok-2" });
    expect(host.callsTo("finish_native_file_save")).toHaveLength(0);
  });

  it("sends nothing when the user cancels the dialog", async () => {
    const { host, shell } = fakeShell();
    host.answer("begin_native_file_save", null);
    expect(await saveInChunks(shell, "a.txt", new Uint8Array(10))).toBeNull();
    expect(host.commands()).toEqual(["begin_native_file_save"]);
  });
});
