import type { Note, Notes } from "../app/notes";
import { h } from "./dom";

/**
 * The notes of the kinds that `owns` accepts, newest last: an error is drawn and announced as one,
 * the rest as quiet status lines, each with its buttons and, when `dismissible`, a × that removes
 * it.
 */
export function noteViews(
  notes: Notes,
  owns: (note: Note) => boolean,
  options: { className?: string; dismissible?: boolean } = {},
): HTMLElement[] {
  return notes.all.filter(owns).map((note) =>
    h(
      "div",
      {
        class: [options.className ?? "note", note.error ? "error" : ""].join(" ").trim(),
        role: note.error ? "alert" : "status",
        "data-note": note.kind,
      },
      h("span", { class: "note-text" }, note.text),
      ...note.actions.map((action) => h("button", { onclick: () => void action.run() }, action.label)),
      options.dismissible === true &&
        h("button", { class: "dismiss", "aria-label": "Dismiss", onclick: () => notes.clear(note.kind) }, "×"),
    ),
  );
}
