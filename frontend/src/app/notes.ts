import { rejectionText } from "../shell/host";

/** A button a note offers beside its text, such as "Show in folder". */
export interface NoteAction {
  label: string;
  run: () => void | Promise<void>;
}

export interface Note {
  /** The kind of outcome the note reports: the action it came from, or what a page did. */
  kind: string;
  text: string;
  /** Errors are announced at once and drawn as errors; the rest are quiet status notes. */
  error: boolean;
  actions: NoteAction[];
}

/** What an action tells the user when it is done: a sentence, with buttons, or nothing to say. */
export type NoteOutcome = string | { text: string; actions?: NoteAction[] } | null;

/**
 * The short sentences that say how the user's actions went. Each belongs to a kind, and a kind has
 * one note at most: a new outcome replaces the old one, so a failure does not outlive a later
 * success, and notes of one kind never pile up. The newest note comes last.
 */
export class Notes {
  private notes: Note[] = [];

  constructor(private readonly changed: () => void = () => {}) {}

  get all(): readonly Note[] {
    return this.notes;
  }

  of(kind: string): Note | null {
    return this.notes.find((n) => n.kind === kind) ?? null;
  }

  show(kind: string, text: string, options: { error?: boolean; actions?: NoteAction[] } = {}): void {
    this.notes = [
      ...this.notes.filter((n) => n.kind !== kind),
      { kind, text, error: options.error ?? false, actions: options.actions ?? [] },
    ];
    this.changed();
  }

  fail(kind: string, text: string): void {
    this.show(kind, text, { error: true });
  }

  clear(kind: string): void {
    if (!this.of(kind)) return;
    this.notes = this.notes.filter((n) => n.kind !== kind);
    this.changed();
  }

  clearAll(): void {
    if (this.notes.length === 0) return;
    this.notes = [];
    this.changed();
  }

  /**
   * Runs a user's action and makes its outcome the note of `kind`: its sentence, or no note when it
   * has nothing to say (the note of an earlier failure goes too); a failure becomes an error note.
   */
  async run(kind: string, work: () => Promise<NoteOutcome>, fallback = "That did not work."): Promise<void> {
    let outcome: NoteOutcome;
    try {
      outcome = await work();
    } catch (e) {
      this.fail(kind, rejectionText(e) || fallback);
      return;
    }
    if (outcome === null) this.clear(kind);
    else if (typeof outcome === "string") this.show(kind, outcome);
    else this.show(kind, outcome.text, { actions: outcome.actions });
  }
}
