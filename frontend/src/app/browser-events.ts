/** The shell's event for everything that happens in a browser tab. */
export const BROWSER_EVENT = "vozev-browser";

/** One "vozev-browser" event: tagged by `kind`, always naming the tab. */
export type BrowserEvent =
  | { kind: "load"; tabId: string; url: string; loading: boolean }
  | { kind: "title"; tabId: string; title: string }
  | { kind: "url"; tabId: string; url: string }
  | { kind: "history"; tabId: string; canGoBack: boolean; canGoForward: boolean; icon: string | null }
  | { kind: "newTab"; tabId: string; url: string }
  | { kind: "refused"; tabId: string; url: string }
  | { kind: "external"; tabId: string; url: string }
  | {
      kind: "download";
      tabId: string;
      url: string;
      name: string;
      path: string | null;
      size: number | null;
      done: boolean;
      success: boolean;
      downloadId: string | null;
      marked: boolean | null;
      promptId: string | null;
    }
  | { kind: "downloadCancelled"; tabId: string; url: string; promptId: string }
  | {
      kind: "downloadPrompt";
      tabId: string;
      url: string;
      site: string;
      name: string;
      id: string;
      saveAs: boolean;
      /** The file's length as the server announced it; null (or absent, from an older shell) when it did not. */
      size?: number | null;
    };
