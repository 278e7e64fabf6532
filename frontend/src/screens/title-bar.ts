import type { Shell } from "../shell/host";
import { h } from "./dom";

/**
 * The main window's title bar and frame. The shell shows the window without the desktop's frame,
 * so the page draws what the frame would give: the window's title, an area to move the window by,
 * minimise, maximise or restore (also by a double-click on the bar), close (which the shell treats
 * as the desktop's close button: to the tray or through its quit confirmations), and edges and
 * corners to resize it by. It sits above every screen, so it is mounted once beside them.
 */

const MAIN = { label: "main" };

/**
 * How far the pointer travels with the button held before the bar hands the window to the
 * desktop to move: a click and a double-click on the bar stay clicks the page sees.
 */
export const DRAG_THRESHOLD_PX = 4;

export type ResizeDirection =
  | "North"
  | "South"
  | "East"
  | "West"
  | "NorthEast"
  | "NorthWest"
  | "SouthEast"
  | "SouthWest";

export const RESIZE_DIRECTIONS: readonly ResizeDirection[] = [
  "North",
  "South",
  "East",
  "West",
  "NorthEast",
  "NorthWest",
  "SouthEast",
  "SouthWest",
];

const SVG = "http://www.w3.org/2000/svg";

/** A 16-pixel symbol drawn in the text colour, as the desktop's own window buttons are. */
function symbol(paths: string[]): SVGSVGElement {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 16 16");
  svg.setAttribute("aria-hidden", "true");
  for (const d of paths) {
    const path = document.createElementNS(SVG, "path");
    path.setAttribute("d", d);
    svg.append(path);
  }
  return svg;
}

const SYMBOLS = {
  minimise: ["M4 11.5h8"],
  maximise: ["M4.5 4.5h7v7h-7z"],
  restore: ["M4.5 6.5h5v5h-5z", "M6.5 4.5h5v5"],
  close: ["M4.5 4.5l7 7", "M11.5 4.5l-7 7"],
};

export class TitleBar {
  readonly element: HTMLElement;
  private readonly title: HTMLElement;
  private readonly maximise: HTMLButtonElement;
  private maximised = false;
  private pressAt: { x: number; y: number } | null = null;

  constructor(
    private readonly shell: Shell,
    private readonly doc: Document = document,
  ) {
    this.title = h("span", { class: "title-bar-title" }, doc.title || "BRIX Bot");
    const drag = h("div", { class: "title-bar-drag", "data-drag-region": true }, this.title);
    drag.addEventListener("mousedown", (e) => this.press(e));
    drag.addEventListener("dblclick", (e) => {
      if (e.button === 0) this.window("toggle_maximize");
    });
    this.maximise = this.button("Maximise", SYMBOLS.maximise, () => this.window("toggle_maximize"));
    this.element = h(
      "header",
      { class: "title-bar" },
      drag,
      h(
        "div",
        { class: "title-bar-buttons" },
        this.button("Minimise", SYMBOLS.minimise, () => this.window("minimize")),
        this.maximise,
        this.button("Close", SYMBOLS.close, () => this.window("close"), "close"),
      ),
    );
  }

  /** Puts the bar and the window's edges into the page and starts following the window. */
  async mount(): Promise<void> {
    const root = this.doc.documentElement;
    root.classList.add("has-title-bar");
    this.doc.body.append(this.element, this.edges());
    this.doc.addEventListener("mousemove", (e) => this.follow(e));
    this.doc.addEventListener("mouseup", () => (this.pressAt = null));
    const title = await this.shell.call("plugin:window|title", MAIN).catch(() => null);
    if (typeof title === "string" && title !== "") this.title.textContent = title;
    await this.shell.listen("window://resize", () => void this.refreshMaximised()).catch(() => {});
    await this.refreshMaximised();
  }

  /** Whether the window is maximised, as the bar last heard from the shell. */
  get isMaximised(): boolean {
    return this.maximised;
  }

  private button(label: string, paths: string[], action: () => void, extra = ""): HTMLButtonElement {
    const button = h("button", { type: "button", class: `title-bar-button ${extra}`.trim(), "aria-label": label, title: label });
    button.append(symbol(paths));
    button.addEventListener("click", action);
    return button;
  }

  /** The window's edges and corners, each a strip that starts the desktop's resize from there. */
  private edges(): HTMLElement {
    const edges = h("div", { class: "window-edges" });
    for (const direction of RESIZE_DIRECTIONS) {
      const edge = h("div", { class: "window-edge", "data-direction": direction });
      edge.addEventListener("mousedown", (e) => {
        if (e.button !== 0) return;
        e.preventDefault();
        void this.shell
          .call("plugin:window|start_resize_dragging", { ...MAIN, value: direction })
          .catch(() => {});
      });
      edges.append(edge);
    }
    return edges;
  }

  private press(e: MouseEvent): void {
    if (e.button !== 0) return;
    // No text selection or focus change starts on the bar.
    e.preventDefault();
    this.pressAt = { x: e.screenX, y: e.screenY };
  }

  private follow(e: MouseEvent): void {
    if (!this.pressAt) return;
    if ((e.buttons & 1) === 0) {
      this.pressAt = null;
      return;
    }
    const moved = Math.hypot(e.screenX - this.pressAt.x, e.screenY - this.pressAt.y);
    if (moved < DRAG_THRESHOLD_PX) return;
    // From here the desktop moves the window; the release goes to it, not to the page.
    this.pressAt = null;
    this.window("start_dragging");
  }

  private window(command: "minimize" | "toggle_maximize" | "close" | "start_dragging"): void {
    void this.shell.call(`plugin:window|${command}`, MAIN).catch(() => {});
  }

  private async refreshMaximised(): Promise<void> {
    const maximised = (await this.shell.call("plugin:window|is_maximized", MAIN).catch(() => false)) === true;
    this.maximised = maximised;
    this.doc.documentElement.toggleAttribute("data-window-maximized", maximised);
    const label = maximised ? "Restore" : "Maximise";
    this.maximise.setAttribute("aria-label", label);
    this.maximise.title = label;
    this.maximise.replaceChildren(symbol(maximised ? SYMBOLS.restore : SYMBOLS.maximise));
  }
}

/**
 * Keeps the page's light or dark palette on the desktop's. The boot script picks it once, before
 * the first paint, from the stored choice ("light", "dark" or "system") and the engine's
 * prefers-color-scheme, which WebKitGTK takes from the GTK theme; this follows a later switch of
 * the desktop's theme while the choice is "system". Returns what stops following.
 */
export function followDesktopColorScheme(doc: Document = document, storage: Storage | null = null): () => void {
  const view = doc.defaultView;
  const query = view?.matchMedia?.("(prefers-color-scheme: dark)");
  if (!query) return () => {};
  const apply = () => {
    let choice: string | null = null;
    try {
      choice = storage?.getItem("theme") ?? null;
    } catch {
      choice = null;
    }
    if (choice === "light" || choice === "dark") return;
    const root = doc.documentElement;
    root.classList.toggle("dark", query.matches);
    root.classList.toggle("light", !query.matches);
    root.style.colorScheme = query.matches ? "dark" : "light";
  };
  query.addEventListener("change", apply);
  return () => query.removeEventListener("change", apply);
}

/** Draws the title bar the frameless main window needs; call once, in the shell only. */
export function mountTitleBar(shell: Shell, doc: Document = document): TitleBar {
  const bar = new TitleBar(shell, doc);
  void bar.mount();
  return bar;
}
