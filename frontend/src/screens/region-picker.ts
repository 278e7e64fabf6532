import type { ViewBounds } from "../shell/host";
import { h } from "./dom";

/** Smaller marks than this, in either direction, are taken as a click, not as a region. */
export const MIN_REGION = 4;

export interface RegionActions {
  /** Captures `rect` of the window's page, which shows the still there. */
  take: (rect: ViewBounds) => Promise<void>;
  cancel: () => Promise<void>;
}

/**
 * A still of a tab's page in the tab's place, on which the user drags out the region to capture.
 * The still is what the window's page then shows there, so the capture of that region of the
 * window is the region of the page. The mark and the hint leave the screen before the picture is
 * taken.
 */
export class RegionPicker {
  readonly element: HTMLElement;
  private readonly image: HTMLImageElement;
  private readonly mark = h("div", { class: "region-mark", hidden: true });
  private start: { x: number; y: number } | null = null;
  private taking = false;

  constructor(
    readonly picture: string,
    private readonly actions: RegionActions,
  ) {
    this.image = h("img", { src: picture, alt: "The page, to mark a region on", draggable: "false" });
    this.element = h(
      "div",
      { class: "browser-region", role: "application", "aria-label": "Mark the region to capture" },
      this.image,
      this.mark,
      h(
        "div",
        { class: "region-hint", role: "status" },
        h("span", {}, "Drag over the part of the page to capture, or press Esc."),
        h("button", { onclick: () => void this.actions.cancel() }, "Cancel"),
      ),
    );
    this.image.addEventListener("pointerdown", (e) => this.press(e));
    this.image.addEventListener("pointermove", (e) => this.move(e));
    this.image.addEventListener("pointerup", (e) => void this.release(e));
    this.image.addEventListener("pointercancel", () => this.reset());
  }

  /** The point in the window's page, kept on the still. */
  private clamp(e: PointerEvent): { x: number; y: number } {
    const r = this.image.getBoundingClientRect();
    return {
      x: Math.min(Math.max(e.clientX, r.left), r.right),
      y: Math.min(Math.max(e.clientY, r.top), r.bottom),
    };
  }

  private rect(a: { x: number; y: number }, b: { x: number; y: number }): ViewBounds {
    const x = Math.round(Math.min(a.x, b.x));
    const y = Math.round(Math.min(a.y, b.y));
    return {
      x,
      y,
      width: Math.round(Math.max(a.x, b.x)) - x,
      height: Math.round(Math.max(a.y, b.y)) - y,
      viewportWidth: document.documentElement.clientWidth,
    };
  }

  private press(e: PointerEvent): void {
    if (this.taking || e.button !== 0) return;
    e.preventDefault();
    this.image.setPointerCapture(e.pointerId);
    this.start = this.clamp(e);
    this.element.classList.add("marking");
    this.draw(this.rect(this.start, this.start));
  }

  private move(e: PointerEvent): void {
    if (!this.start || this.taking) return;
    this.draw(this.rect(this.start, this.clamp(e)));
  }

  private async release(e: PointerEvent): Promise<void> {
    if (!this.start || this.taking) return;
    const rect = this.rect(this.start, this.clamp(e));
    if (rect.width < MIN_REGION || rect.height < MIN_REGION) return this.reset();
    this.taking = true;
    this.element.classList.add("taking");
    // Two frames: the mark and the hint are gone from what the window shows.
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    await this.actions.take(rect);
  }

  private reset(): void {
    this.start = null;
    this.mark.hidden = true;
    this.element.classList.remove("marking");
  }

  private draw(rect: ViewBounds): void {
    const origin = this.element.getBoundingClientRect();
    Object.assign(this.mark.style, {
      left: `${rect.x - origin.left}px`,
      top: `${rect.y - origin.top}px`,
      width: `${rect.width}px`,
      height: `${rect.height}px`,
    });
    this.mark.hidden = false;
  }
}
