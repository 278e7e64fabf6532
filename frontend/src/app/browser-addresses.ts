// What the browser makes of an address a person typed or a page asked for, and the sentence a
// refused one gets. The shell decides what opens; these only read addresses the way it does, so
// that the user is asked what the shell would allow and told in plain words what it would not.

/** The shell's refusal of a loopback address that was not granted to the tab. */
export const BLOCKED_ADDRESS_MESSAGE =
  "This address is blocked here. The browser opens public web pages; a page on this computer opens only after you type its address in the address bar and allow it.";

/** A private, link-local or local-network name or address, which no tab opens. */
export const LOCAL_NETWORK_MESSAGE =
  "The browser does not open addresses of the local network, such as routers, printers and other computers near you. It opens public web pages, and pages of this computer once you allow them.";

/** An address of another kind than http or https. */
export const NOT_WEB_MESSAGE = "Only web pages open in the browser: addresses that start with http:// or https://.";

/** The backend's port, and the ports kept for Vozev's own services. */
export const OWN_ADDRESS_MESSAGE =
  "This address belongs to Vozev's own services on this computer, so it does not open in the browser.";

/** Ports a page of this computer never opens on: the backend's range and the system's ephemeral ports. */
const OWN_PORT_RANGE = { first: 8888, last: 8908 };
const EPHEMERAL_PORTS_FROM = 32768;

/**
 * What the user typed, as an address: a bare host or "host:port" gets a scheme (http for this
 * computer, https otherwise); text that is no address at all is returned as null.
 */
export function addressFromInput(input: string): string | null {
  const text = input.trim();
  if (!text) return null;
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(text) || /^(about|data|mailto):/i.test(text)) {
    try {
      return new URL(text).href;
    } catch {
      return null;
    }
  }
  if (/\s/.test(text)) return null;
  const local = /^(localhost|127(?:\.\d{1,3}){3}|\[::1\])(?::\d+)?(?:[/?#]|$)/i.test(text);
  try {
    return new URL((local ? "http://" : "https://") + text).href;
  } catch {
    return null;
  }
}

function webUrl(address: string): URL | null {
  try {
    const url = new URL(address);
    return url.protocol === "http:" || url.protocol === "https:" ? url : null;
  } catch {
    return null;
  }
}

function isLoopbackHost(host: string): boolean {
  return host === "localhost" || /^127(?:\.\d{1,3}){3}$/.test(host) || host === "[::1]";
}

/** The port an address reaches: its own, or its scheme's. */
function effectivePort(url: URL): number {
  if (url.port !== "") return Number(url.port);
  return url.protocol === "https:" ? 443 : 80;
}

/** The origin of a loopback http(s) address (this computer), with or without a port; else null. */
export function localPageOrigin(address: string): string | null {
  const url = webUrl(address);
  return url && isLoopbackHost(url.hostname) ? url.origin : null;
}

/**
 * Whether a loopback address reaches one of Vozev's own services: the backend's port, the range the
 * backend takes its port from, or the ephemeral ports the shell's own listeners use. The shell
 * refuses these whatever the user answers, so the user is never asked about them.
 */
export function isOwnAddress(address: string, ownPorts: readonly number[]): boolean {
  const url = webUrl(address);
  if (!url || !isLoopbackHost(url.hostname)) return false;
  const port = effectivePort(url);
  return (
    port >= EPHEMERAL_PORTS_FROM ||
    (port >= OWN_PORT_RANGE.first && port <= OWN_PORT_RANGE.last) ||
    ownPorts.includes(port)
  );
}

/**
 * The sentence a tab shows for the shell's refusal of `address`, or null when the refusal is of
 * another kind (its own text is then shown). The shell says "only public web addresses" for every
 * address that is not a public web page; whether that was an address of the local network or not
 * a web address at all decides which sentence the user needs.
 */
export function refusalSentence(address: string | null, refusal: string): string | null {
  const t = refusal.toLowerCase();
  if (t.includes("vozev's own")) return OWN_ADDRESS_MESSAGE;
  if (t.includes("local addresses")) return BLOCKED_ADDRESS_MESSAGE;
  if (t.includes("public web")) return address && webUrl(address) ? LOCAL_NETWORK_MESSAGE : NOT_WEB_MESSAGE;
  return null;
}
