// The reference for the URL parser's differential test: Node's URL (the parser of a browser
// engine's family) answers the same JSON request lines as url_probe, one JSON line each.
import readline from "node:readline";

const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
const out = [];
for await (const line of lines) {
  const { input, base } = JSON.parse(line);
  let answer;
  try {
    const u = base === undefined ? new URL(input) : new URL(input, base);
    answer = { href: u.href, origin: u.origin, host: u.host, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash };
  } catch {
    answer = { failure: true };
  }
  out.push(JSON.stringify(answer));
}
process.stdout.write(out.length ? out.join("\n") + "\n" : "");
