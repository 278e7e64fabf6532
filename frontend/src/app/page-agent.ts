// The front end's agent inside a tab's page. The shell installs this code, once per page, in a
// script world of its own, where the page can neither see nor replace it, and hands each
// operation to its `run`. It answers what the shell's find step cannot: how many matches a search
// has on the page, and which of them is the one the find step selected.

/** The most matches counted; a page with more says so. */
export const MAX_COUNTED_MATCHES = 9999;

/** What the agent answers about a search. */
export interface FindCount {
  /** Matches on the page, up to MAX_COUNTED_MATCHES + 1. */
  count: number;
  /** The selected match, counted from 1; 0 when the selection is on none of them. */
  index: number;
}

/**
 * The agent's source. The page's text is read as find reads it: the rendered text nodes, case
 * ignored and runs of white space taken as one space, so that a count agrees with the matches
 * find steps through.
 */
export const PAGE_AGENT_CODE = String.raw`
Object.defineProperty(window, Symbol.for("vozev.agent"), {
  configurable: true,
  value: {
    run(op) {
      if (!op || op.kind !== "findCount" || typeof op.query !== "string") return null;
      const squeeze = (text, afterSpace) => {
        let out = "";
        let space = afterSpace;
        for (const ch of text) {
          if (/\s/.test(ch)) {
            if (!space) out += " ";
            space = true;
          } else {
            out += ch.toLowerCase();
            space = false;
          }
        }
        return out;
      };
      const query = squeeze(op.query.trim(), false);
      if (query === "") return { count: 0, index: 0 };
      const hidden = new Set(["SCRIPT", "STYLE", "NOSCRIPT", "TEMPLATE", "TITLE"]);
      const root = document.body || document.documentElement;
      if (!root) return { count: 0, index: 0 };
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
        acceptNode(node) {
          const parent = node.parentElement;
          if (!parent || hidden.has(parent.tagName) || parent.getClientRects().length === 0) {
            return NodeFilter.FILTER_REJECT;
          }
          return NodeFilter.FILTER_ACCEPT;
        },
      });
      const selection = window.getSelection();
      const range = selection && selection.rangeCount > 0 ? selection.getRangeAt(0) : null;
      let text = "";
      let selectedAt = -1;
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const afterSpace = text === "" || text.endsWith(" ");
        if (range && range.startContainer === node) {
          selectedAt = text.length + squeeze(node.data.slice(0, range.startOffset), afterSpace).length;
        }
        text += squeeze(node.data, afterSpace);
      }
      let count = 0;
      let index = 0;
      for (let at = text.indexOf(query); at !== -1; at = text.indexOf(query, at + query.length)) {
        count += 1;
        if (at === selectedAt) index = count;
        if (count > ${MAX_COUNTED_MATCHES}) break;
      }
      return { count, index };
    },
  },
});
`;

/** The agent's answer to a find count, or null when it gave none that reads as one. */
export function readFindCount(answer: unknown): FindCount | null {
  if (!answer || typeof answer !== "object") return null;
  const { installed, result } = answer as { installed?: unknown; result?: unknown };
  if (installed !== true || !result || typeof result !== "object") return null;
  const { count, index } = result as { count?: unknown; index?: unknown };
  if (!Number.isInteger(count) || !Number.isInteger(index)) return null;
  if ((count as number) < 0 || (index as number) < 0 || (index as number) > (count as number)) return null;
  return { count: count as number, index: index as number };
}

/** What the find bar says about a search: "3 of 12", "12 matches", "No matches". */
export function findStatusText(found: boolean | null, counted: FindCount | null): string {
  if (found === null) return "";
  if (!found) return "No matches";
  if (!counted || counted.count === 0) return "Found";
  const more = counted.count > MAX_COUNTED_MATCHES;
  const total = more ? `more than ${MAX_COUNTED_MATCHES}` : String(counted.count);
  if (counted.index > 0 && !more) return `${counted.index} of ${total}`;
  return counted.count === 1 ? "1 match" : `${total} matches`;
}
