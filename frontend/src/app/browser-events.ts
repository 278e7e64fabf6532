/** The shell's event for everything that happens in a browser tab. */
export const BROWSER_EVENT = "vozev-browser";

/** One "vozev-browser" event, as the shell's build writes its type from the shell's own records. */
export type { BrowserEvent } from "../shell/commands.generated";
