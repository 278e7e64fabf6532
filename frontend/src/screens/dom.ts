type Child = Node | string | null | undefined | false;

/** Creates an element with attributes (strings), event handlers (on*) and children. */
export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: Record<string, string | boolean | ((e: Event) => void) | undefined> = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (value === undefined || value === false) continue;
    if (typeof value === "function") el.addEventListener(name.slice(2).toLowerCase(), value);
    else if (value === true) el.setAttribute(name, "");
    else el.setAttribute(name, value);
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child);
  }
  return el;
}

/** A log view that keeps following the end unless the user scrolled up. */
export function logView(lines: readonly string[], label: string, previous: Element | null): HTMLElement {
  const pre = h("pre", { class: "log", "aria-label": label, tabindex: "0" }, lines.join("\n"));
  const old = previous as HTMLElement | null;
  const following = !old || old.scrollTop + old.clientHeight >= old.scrollHeight - 4;
  queueMicrotask(() => {
    if (following) pre.scrollTop = pre.scrollHeight;
    else if (old) pre.scrollTop = old.scrollTop;
  });
  return pre;
}

/** The longest a press holds a screen's drawing back: a drag or a long press must not freeze it. */
export const PRESS_HOLD_LIMIT_MS = 1500;

/**
 * Wraps a screen's render so that it waits while a mouse button or a finger is down. Screens are
 * drawn anew on every change (each line of backend output is one), and a button replaced between
 * the press and the release never gets its click: the press and the release land on different
 * elements. A render asked for meanwhile runs once, after the click has been delivered.
 */
export function deferWhilePressed(render: () => void, target: Document = document): () => void {
  let pressed = false;
  let waiting = false;
  let limit: ReturnType<typeof setTimeout> | undefined;
  const release = () => {
    if (!pressed) return;
    pressed = false;
    clearTimeout(limit);
    if (!waiting) return;
    waiting = false;
    // The click comes right after the release, in the same task: drawing waits for the next one.
    setTimeout(render, 0);
  };
  const press = () => {
    pressed = true;
    clearTimeout(limit);
    limit = setTimeout(release, PRESS_HOLD_LIMIT_MS);
  };
  target.addEventListener("pointerdown", press, true);
  for (const name of ["pointerup", "pointercancel"]) target.addEventListener(name, release, true);
  target.defaultView?.addEventListener("blur", release);
  return () => {
    if (pressed) waiting = true;
    else render();
  };
}

/** What tells an element apart from its replacement's siblings: its kind, class and name. */
function focusKey(el: Element): string {
  const label = el.getAttribute("aria-label");
  const name = label ?? (el.textContent ?? "").trim();
  const parts = [el.tagName, el.getAttribute("class") ?? "", el.getAttribute("type") ?? ""];
  return [...parts, label === null ? "text" : "label", name].join("|");
}

/**
 * Runs `draw`, which replaces what `host` holds, and gives the focus back to the new element that
 * stands where the focused one stood (same kind, class and name, the same one of several), so
 * that a person working with the keyboard keeps their place while the screen changes under them.
 */
export function keepingFocus(host: HTMLElement, draw: () => void): void {
  const focused = document.activeElement;
  if (!focused || focused === host || !host.contains(focused)) return draw();
  const key = focusKey(focused);
  const same = (root: HTMLElement) => [...root.querySelectorAll(focused.tagName)].filter((e) => focusKey(e) === key);
  const index = same(host).indexOf(focused);
  draw();
  if (focused.isConnected) return;
  const again = same(host)[index];
  if (again instanceof HTMLElement) again.focus({ preventScroll: true });
}
