import contract from "../../src/shell/command-contract.json";
import type { HostApi, HostEvent, InvokeOptions } from "../../src/shell/host";
import { Shell } from "../../src/shell/host";

const shellCommands = new Set(contract.commands.map((c) => c.name));
const grantedPluginCommands = new Set(contract.grantedPluginCommands);

/** What the shell answers a command it does not serve the main page, or null for one it does. */
export function refusalOf(cmd: string): string | null {
  if (cmd.startsWith("plugin:")) return grantedPluginCommands.has(cmd) ? null : `Command ${cmd} not allowed by ACL`;
  return shellCommands.has(cmd) ? null : `Command ${cmd} not found`;
}

type Handler = (args: unknown, options?: InvokeOptions) => unknown;

export interface RecordedCall {
  cmd: string;
  args: unknown;
  options?: InvokeOptions;
}

/**
 * Stands in for the shell's page-side API. Commands answer from the handlers a test sets (a
 * handler that throws rejects the call with what it threw); commands without one answer null.
 * A command the shell does not have is refused with the shell's own sentence, and a handler for
 * one is a mistake of the test.
 */
export class FakeHost implements HostApi {
  readonly calls: RecordedCall[] = [];
  private handlers = new Map<string, Handler>();
  private listeners = new Map<string, Set<(e: HostEvent) => void>>();

  on(cmd: string, handler: Handler): this {
    const refusal = refusalOf(cmd);
    if (refusal) throw new Error(`The fake cannot answer for the shell: ${refusal}`);
    this.handlers.set(cmd, handler);
    return this;
  }

  answer(cmd: string, value: unknown): this {
    return this.on(cmd, () => value);
  }

  reject(cmd: string, text: string): this {
    return this.on(cmd, () => {
      throw text;
    });
  }

  invoke(cmd: string, args?: unknown, options?: InvokeOptions): Promise<unknown> {
    // Raw bodies are copied: the caller may reuse its buffer once the call is sent.
    const recorded = args instanceof Uint8Array ? args.slice() : args;
    this.calls.push({ cmd, args: recorded, options });
    const refusal = refusalOf(cmd);
    if (refusal) return Promise.reject(refusal);
    const handler = this.handlers.get(cmd);
    if (!handler) return Promise.resolve(null);
    try {
      return Promise.resolve(handler(args, options));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  async listen(event: string, handler: (e: HostEvent) => void): Promise<() => void> {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => set!.delete(handler);
  }

  async emit(event: string, payload?: unknown): Promise<void> {
    this.fire(event, payload);
  }

  /** Delivers an event from the shell. */
  fire(event: string, payload?: unknown): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h({ event, payload });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  callsTo(cmd: string): RecordedCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }
}

export function fakeShell(): { host: FakeHost; shell: Shell } {
  // Nothing listens on the backend's ports of the fake machine unless a test says so.
  const host = new FakeHost().answer("check_backend_is_gone", true);
  return { host, shell: new Shell(host) };
}

/** Lets queued promise callbacks and zero-delay timers run. */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
}

/** Waits until a condition holds, a short while at most. */
export async function until(cond: () => boolean, ms = 1000): Promise<void> {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error("condition not reached in time");
    await new Promise((r) => setTimeout(r, 2));
  }
}

/** A Storage over a map, for modules that take one. */
export class MemoryStorage implements Storage {
  private map = new Map<string, string>();
  get length() {
    return this.map.size;
  }
  clear() {
    this.map.clear();
  }
  getItem(k: string) {
    return this.map.has(k) ? this.map.get(k)! : null;
  }
  key(i: number) {
    return [...this.map.keys()][i] ?? null;
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
  setItem(k: string, v: string) {
    this.map.set(k, String(v));
  }
}
