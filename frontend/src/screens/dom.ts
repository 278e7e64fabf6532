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
