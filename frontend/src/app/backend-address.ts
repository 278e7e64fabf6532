// Where the studio backend is reached. In the shell it is always on loopback and the port is
// learnt at run time; port 0 stands for "no backend known yet".

export const SHELL_BACKEND_UNKNOWN = "http://127.0.0.1:0";

export function shellBackendAddress(port: number): string {
  return `http://127.0.0.1:${port}`;
}

/** A port counts only when it is an integer from 1 to 65535. */
export function validPort(value: unknown): number | null {
  const n = typeof value === "string" && /^\d+$/.test(value) ? Number(value) : value;
  return typeof n === "number" && Number.isInteger(n) && n >= 1 && n <= 65535 ? n : null;
}

/** Reads the port back from an address; null when it carries none or port 0. */
export function portOf(address: string): number | null {
  try {
    const url = new URL(address);
    return url.port === "" ? null : validPort(url.port);
  } catch {
    return null;
  }
}

/** Outside the shell the backend serves the page itself. */
export function initialBackendAddress(inShell: boolean, pageOrigin: string): string {
  return inShell ? SHELL_BACKEND_UNKNOWN : pageOrigin;
}
