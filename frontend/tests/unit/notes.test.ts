import { describe, expect, it } from "vitest";
import { Notes } from "../../src/app/notes";

describe("notes of the user's actions", () => {
  it("keeps one note per kind, the newest last, and a later outcome replaces the earlier one", async () => {
    let changes = 0;
    const notes = new Notes(() => changes++);
    await notes.run("open-logs", () => Promise.reject("Failed to open directory: no file manager"));
    await notes.run("save", async () => "Saved as out.txt.");
    expect(notes.all.map((n) => [n.kind, n.text, n.error])).toEqual([
      ["open-logs", "Failed to open directory: no file manager", true],
      ["save", "Saved as out.txt.", false],
    ]);
    // A success with nothing to say takes the failure away; another outcome replaces its kind's note.
    await notes.run("open-logs", async () => null);
    await notes.run("save", async () => ({ text: "Saved as b.txt.", actions: [{ label: "Show in folder", run: () => {} }] }));
    expect(notes.all.map((n) => [n.kind, n.text, n.actions.map((a) => a.label)])).toEqual([
      ["save", "Saved as b.txt.", ["Show in folder"]],
    ]);
    await notes.run("save", () => Promise.reject(new Error("")));
    expect(notes.of("save")?.text).toBe("That did not work.");
    notes.clearAll();
    expect(notes.all).toEqual([]);
    expect(changes).toBe(6);
  });
});
