import { rejectionText, type NativeIntent, type Shell } from "../shell/host";

/** The shell tells of files dropped on the window with this event. */
export const DRAG_DROP_EVENT = "brix://drag-drop";
/** Sent when files reach the shell another way (an opened file); the list is drained again. */
export const INTENT_EVENT = "native-intent-available";

export interface DragDropPayload {
  type: "enter" | "over" | "drop" | "leave";
  paths: string[];
}

type RegisterCommand = "register_native_model_path" | "register_native_dataset_path" | "register_native_attachment_path";

/** Models are GGUF files, datasets the table formats; everything else is offered as an attachment. */
export function registrationFor(path: string): RegisterCommand {
  const name = path.split(/[\\/]/).pop() ?? "";
  const dot = name.lastIndexOf(".");
  const ext = dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
  if (ext === "gguf") return "register_native_model_path";
  if (ext === "csv" || ext === "jsonl" || ext === "parquet") return "register_native_dataset_path";
  return "register_native_attachment_path";
}

export interface DocumentFolder {
  token: string;
  displayName: string;
  expiresAtMs: number;
}

/**
 * Files and folders from this computer that the shell registered for the window: dropped files,
 * files handed over at start, and the folders picked in the settings. The window only ever holds
 * their tokens and labels; the paths stay with the shell.
 */
export class NativeFiles {
  /** Newest first. */
  files: NativeIntent[] = [];
  modelFolder: string | null = null;
  documentFolder: DocumentFolder | null = null;
  message: string | null = null;

  constructor(
    private readonly shell: Shell,
    private readonly changed: () => void,
  ) {}

  /** Drains what is waiting now and listens for drops and new intents; resolves to one unlisten. */
  async start(): Promise<() => void> {
    const unlisteners = await Promise.all([
      this.shell.listen<DragDropPayload>(DRAG_DROP_EVENT, (p) => {
        if (p?.type === "drop" && Array.isArray(p.paths)) void this.registerDropped(p.paths);
      }),
      this.shell.listen(INTENT_EVENT, () => void this.drain()),
    ]);
    await this.drain();
    return () => unlisteners.forEach((u) => u());
  }

  async drain(): Promise<void> {
    try {
      const intents = await this.shell.call("drain_native_intents");
      if (Array.isArray(intents)) this.add(intents);
    } catch (e) {
      this.message = rejectionText(e) || "Files from this computer could not be read.";
      this.changed();
    }
  }

  /** Registers each dropped path by its kind; a refused path is said, the others still go. */
  async registerDropped(paths: string[]): Promise<void> {
    const refused: string[] = [];
    const taken: NativeIntent[] = [];
    for (const path of paths) {
      try {
        taken.push(await this.shell.call(registrationFor(path), { path }));
      } catch (e) {
        refused.push(rejectionText(e) || "A dropped file could not be taken.");
      }
    }
    this.message = refused.length ? [...new Set(refused)].join(" ") : null;
    this.add(taken);
  }

  private add(intents: NativeIntent[]): void {
    const fresh = intents.filter((i) => i && typeof i.id === "string" && !this.files.some((f) => f.id === i.id));
    this.files = [...fresh.reverse(), ...this.files];
    this.changed();
  }

  async reveal(intent: NativeIntent): Promise<void> {
    await this.run(() => this.shell.call("reveal_path_token", { token: intent.path.token }));
  }

  async pickModelFolder(): Promise<void> {
    await this.run(async () => {
      const picked = await this.shell.call("pick_native_model_folder");
      if (picked) this.modelFolder = picked;
    });
  }

  async openModelFolder(): Promise<void> {
    const path = this.modelFolder;
    if (path) await this.run(() => this.shell.call("open_models_dir", { path }));
  }

  async pickDocumentFolder(): Promise<void> {
    await this.run(async () => {
      const picked = await this.shell.call("pick_native_document_folder");
      if (picked) this.documentFolder = picked;
    });
  }

  private async run(work: () => Promise<unknown>): Promise<void> {
    try {
      await work();
      this.message = null;
    } catch (e) {
      this.message = rejectionText(e) || "That did not work.";
    }
    this.changed();
  }
}
