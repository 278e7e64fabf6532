// A small local server for the page tests: serves the built bundle the way the shell does (the
// same path fallbacks) and sends the same content security policy as the shell, read from the
// application's compiled configuration and extended with the hashes of the built scripts.
import { createHash } from "node:crypto";
import { readFileSync, readdirSync, statSync, existsSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, relative, sep } from "node:path";
import { fileURLToPath } from "node:url";

const frontend = fileURLToPath(new URL("../..", import.meta.url));
export const distDir = join(frontend, "dist");
export const configPath = join(frontend, "..", "src", "app", "context", "app_config.json");

/** The configured policy text; fails with a sentence that says what is missing. */
export function configuredPolicy(path = configPath) {
  if (!existsSync(path)) {
    throw new Error(
      `The application configuration ${path} does not exist, so the page tests cannot send the shell's content security policy. Check out a tree that has it.`,
    );
  }
  const config = JSON.parse(readFileSync(path, "utf8"));
  const csp = config?.app?.security?.csp;
  if (typeof csp !== "string" || csp.trim() === "") {
    throw new Error(`The application configuration ${path} has no policy text at app.security.csp.`);
  }
  return csp;
}

function filesUnder(dir) {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? filesUnder(full) : [full];
  });
}

/** The bundle's files by their served path ("/index.html", "/assets/…"). */
export function bundleFiles(dir = distDir) {
  if (!existsSync(join(dir, "index.html"))) {
    throw new Error(`There is no built bundle in ${dir}. Run "npm run build" first.`);
  }
  const files = new Map();
  for (const full of filesUnder(dir)) {
    files.set("/" + relative(dir, full).split(sep).join("/"), readFileSync(full));
  }
  return files;
}

/** Hash sources of every script file, sorted by bytes, one per file. */
export function scriptHashes(files) {
  return [...files]
    .filter(([path]) => path.endsWith(".js") || path.endsWith(".mjs"))
    .map(([, bytes]) => `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`)
    .sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
}

/** The served policy: the configured one with "'self'" and the hashes in script-src. */
export function servedPolicy(policy, hashes) {
  const directives = policy
    .split(";")
    .map((d) => d.trim())
    .filter(Boolean)
    .map((d) => d.split(/\s+/));
  let script = directives.find((d) => d[0].toLowerCase() === "script-src");
  if (!script) {
    script = ["script-src"];
    directives.push(script);
  }
  if (!script.includes("'self'")) script.splice(1, 0, "'self'");
  for (const h of hashes) script.push(h);
  return directives.map((d) => d.join(" ")).join("; ");
}

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".mjs": "text/javascript",
  ".css": "text/css",
  ".json": "application/json",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".ico": "image/vnd.microsoft.icon",
  ".woff2": "font/woff2",
  // The shell's own table has no entry for manifests and answers "text/html"; so do we.
  ".webmanifest": "text/html",
};

/** Starts the server on a free loopback port; resolves to { url, policy, close }. */
export async function startServer() {
  const files = bundleFiles();
  const policy = servedPolicy(configuredPolicy(), scriptHashes(files));
  const server = createServer((req, res) => {
    const raw = (req.url ?? "/").split(/[?#]/)[0];
    let path;
    try {
      path = decodeURIComponent(raw.replace(/\/$/, ""));
    } catch {
      path = raw;
    }
    const p = path === "" ? "index.html" : path.replace(/^\//, "");
    const found = ["/" + p, `/${p}.html`, `/${p}/index.html`, "/index.html"].find((c) => files.has(c));
    const headers = {
      "content-type": TYPES[extname(found)] ?? "application/octet-stream",
      "cache-control": "no-store",
    };
    if (found.endsWith(".html")) headers["content-security-policy"] = policy;
    res.writeHead(200, headers);
    res.end(files.get(found));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    policy,
    close: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
