import type { Shell } from "../shell/host";

export const DEEP_LINK_EVENT = "deep-link://new-url";
/** A model link seen again within this time is a duplicate. */
export const deepLinkTiming = { duplicateWindowMs: 2_000 };
/** Longer addresses are only pattern-matched, never parsed. */
export const LONG_ADDRESS = 16_384;

export interface ModelLink {
  model: string;
  file: string | null;
}

const SEGMENT = /^[A-Za-z0-9](?:[A-Za-z0-9._-]{0,94}[A-Za-z0-9])?$/;

function validModel(model: string): boolean {
  const parts = model.split("/");
  if (parts.length !== 2) return false;
  for (const part of parts) {
    if (!SEGMENT.test(part) || part.includes("--") || part.includes("..")) return false;
  }
  return !model.endsWith(".git");
}

function validFile(file: string): boolean {
  if (file.length === 0 || file.length > 512) return false;
  if (file.trim() !== file) return false;
  if (/[\u0000-\u001f\u007f-\u009f]/.test(file) || file.includes("\\")) return false;
  if (file.startsWith("/") || !file.toLowerCase().endsWith(".gguf")) return false;
  return file.split("/").every((seg) => seg !== "" && seg !== "." && seg !== "..");
}

/** A "vozev://open_from_hf?model=…[&file=…]" link, or null when it is anything else. */
export function parseModelLink(address: string): ModelLink | null {
  if (address.length > LONG_ADDRESS) return null;
  const q = address.indexOf("?");
  const base = q === -1 ? address : address.slice(0, q);
  if (base !== "vozev://open_from_hf" && base !== "vozev://open_from_hf/") return null;
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  if (url.protocol !== "vozev:" || url.host !== "open_from_hf") return null;
  if (url.pathname !== "" && url.pathname !== "/") return null;
  if (url.username || url.password || url.port || url.hash) return null;
  if (address.includes("#")) return null;
  const keys = [...url.searchParams.keys()];
  if (keys.some((k) => k !== "model" && k !== "file")) return null;
  const models = url.searchParams.getAll("model");
  const files = url.searchParams.getAll("file");
  if (models.length !== 1 || files.length > 1) return null;
  const model = models[0];
  const file = files.length ? files[0] : null;
  if (!validModel(model) || (file !== null && !validFile(file))) return null;
  return { model, file };
}

/** Whether an address opens shared run settings. */
export function isRunLink(address: string): boolean {
  if (address.length > LONG_ADDRESS) {
    return (
      /^vozev:\/\/run\/?(?:\?|$)/i.test(address) ||
      (/^https?:\/\//i.test(address) && /#run(?:\?|$)/.test(address.slice(address.indexOf("#"))))
    );
  }
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  if (url.protocol === "vozev:") return url.host.toLowerCase() === "run";
  if (url.protocol === "http:" || url.protocol === "https:") {
    return url.hash === "#run" || url.hash.startsWith("#run?");
  }
  return false;
}

/** What the current screen did with a list of links. */
export type ScreenAnswer = "taken" | "ignored" | "unhandled";

export interface DeepLinkDeps {
  shell: Shell;
  navigate: (path: string) => void;
  screenHandler?: () => ((links: string[]) => ScreenAnswer) | null;
  /** Readies the screen behind `screenHandler` (it may load on demand) before links reach it. */
  prepareScreen?: () => Promise<void>;
  now?: () => number;
}

/** Takes deep links from start-up and later launches and routes them. */
export class DeepLinkRouter {
  private seen = new Map<string, number>();
  private intent = 0;
  private pending: Promise<void> = Promise.resolve();
  private readonly now: () => number;

  constructor(private readonly deps: DeepLinkDeps) {
    this.now = deps.now ?? Date.now;
  }

  async start(): Promise<() => void> {
    const unlisten = await this.deps.shell.listen<unknown>(DEEP_LINK_EVENT, (p) => {
      void this.receive(asList(p));
    });
    let current: unknown = null;
    try {
      current = await this.deps.shell.call("plugin:deep-link|get_current");
    } catch {
      // No start-up address.
    }
    await this.receive(asList(current));
    return unlisten;
  }

  /** Hands links on once the screen is ready for them; in order, whatever the screen's readiness. */
  private receive(links: string[]): Promise<void> {
    const prepare = this.deps.prepareScreen;
    if (links.length === 0 || !prepare) {
      this.handle(links);
      return Promise.resolve();
    }
    const handled = this.pending
      .then(() => prepare())
      .catch(() => {})
      .then(() => this.handle(links));
    this.pending = handled.catch(() => {});
    return handled;
  }

  handle(links: string[]): void {
    if (links.length === 0) return;
    const screen = this.deps.screenHandler?.() ?? null;
    if (screen) {
      const answer = screen(links);
      if (answer === "ignored") return;
      if (answer === "taken") {
        this.seen.clear();
        void this.deps.shell.call("reveal_main_window").catch(() => {});
        return;
      }
    }
    const now = this.now();
    for (const [key, at] of this.seen) {
      if (now - at >= deepLinkTiming.duplicateWindowMs) this.seen.delete(key);
    }
    let last: ModelLink | null = null;
    for (const link of links) {
      const parsed = parseModelLink(link);
      if (!parsed) continue;
      const key = JSON.stringify([parsed.model, parsed.file]);
      if (this.seen.has(key)) continue;
      this.seen.set(key, now);
      this.intent += 1;
      last = parsed;
    }
    if (!last) return;
    const search = new URLSearchParams({ tab: "discover", kind: "models", model: last.model });
    if (last.file !== null) search.set("file", last.file);
    search.set("intent", String(this.intent));
    void this.deps.shell.call("reveal_main_window").catch(() => {});
    this.deps.navigate(`/hub?${search.toString()}`);
  }
}

function asList(payload: unknown): string[] {
  if (typeof payload === "string") return [payload];
  return Array.isArray(payload) ? payload.filter((p): p is string => typeof p === "string") : [];
}
