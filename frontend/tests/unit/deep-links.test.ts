import { describe, expect, it, vi } from "vitest";
import { DeepLinkRouter, isRunLink, parseModelLink } from "../../src/app/deep-links";
import { fakeShell } from "./fake-shell";

describe("model links", () => {
  it.each([
    ["vozev://open_from_hf?model=org/name", { model: "org/name", file: null }],
    ["vozev://open_from_hf/?model=a.b/c_d-e&file=sub/Model-Q4.GGUF", { model: "a.b/c_d-e", file: "sub/Model-Q4.GGUF" }],
    ["vozev://open_from_hf?file=m.gguf&model=o/n", { model: "o/n", file: "m.gguf" }],
  ])("accepts %s", (link, expected) => {
    expect(parseModelLink(link)).toEqual(expected);
  });

  it.each([
    ["an extra query key", "vozev://open_from_hf?model=o/n&x=1"],
    ["a repeated key", "vozev://open_from_hf?model=o/n&model=o/m"],
    ["a repeated file", "vozev://open_from_hf?model=o/n&file=a.gguf&file=b.gguf"],
    ["a model with three segments", "vozev://open_from_hf?model=o/n/x"],
    ["a model with one segment", "vozev://open_from_hf?model=name"],
    ["a file not ending in .gguf", "vozev://open_from_hf?model=o/n&file=a.bin"],
    ["no model", "vozev://open_from_hf?file=a.gguf"],
    ["a model ending in .git", "vozev://open_from_hf?model=o/n.git"],
    ["a double hyphen", "vozev://open_from_hf?model=o/a--b"],
    ["a double dot", "vozev://open_from_hf?model=o/a..b"],
    ["a segment starting with a dot", "vozev://open_from_hf?model=o/.n"],
    ["a segment of 97 characters", `vozev://open_from_hf?model=o/${"a".repeat(97)}`],
    ["a file with a dot-dot segment", "vozev://open_from_hf?model=o/n&file=../x.gguf"],
    ["a file with an empty segment", "vozev://open_from_hf?model=o/n&file=a//x.gguf"],
    ["a file starting with a slash", "vozev://open_from_hf?model=o/n&file=/x.gguf"],
    ["a file with a backslash", "vozev://open_from_hf?model=o/n&file=a%5Cx.gguf"],
    ["a file with a control character", "vozev://open_from_hf?model=o/n&file=a%0Ax.gguf"],
    ["a file with outer white space", "vozev://open_from_hf?model=o/n&file=%20x.gguf"],
    ["a fragment", "vozev://open_from_hf?model=o/n#top"],
    ["a port", "vozev://open_from_hf:8080?model=o/n"],
    ["user information", "vozev://me@open_from_hf?model=o/n"],
    ["a path", "vozev://open_from_hf/x?model=o/n"],
    ["another scheme's case", "VOZEV://open_from_hf?model=o/n"],
    ["another host", "vozev://open_from_gh?model=o/n"],
  ])("refuses %s", (_why, link) => {
    expect(parseModelLink(link)).toBeNull();
  });
});

describe("run links", () => {
  it.each([
    ["vozev://run?x=1", true],
    ["vozev://RUN", true],
    ["https://example.test/share#run", true],
    ["http://example.test/#run?cfg=abc", true],
    ["https://example.test/#running", false],
    ["vozev://open_from_hf?model=o/n", false],
    [`vozev://run?${"a".repeat(17_000)}`, true],
    [`VOZEV://Run/?${"a".repeat(17_000)}`, true],
    [`vozev://runner?${"a".repeat(17_000)}`, false],
    [`https://x.test/${"a".repeat(17_000)}#run?z`, true],
  ])("%s is a run link: %s", (link, expected) => {
    expect(isRunLink(link as string)).toBe(expected);
  });
});

describe("deep-link routing", () => {
  function router(now: { t: number }, screen?: (links: string[]) => "taken" | "ignored" | "unhandled") {
    const { host, shell } = fakeShell();
    const visited: string[] = [];
    const r = new DeepLinkRouter({
      shell,
      navigate: (p) => visited.push(p),
      now: () => now.t,
      screenHandler: () => screen ?? null,
    });
    return { host, r, visited };
  }

  it("ignores a second identical link within 2 s and takes it again later", async () => {
    const now = { t: 10_000 };
    const { host, r, visited } = router(now);
    await r.start();
    host.fire("deep-link://new-url", ["vozev://open_from_hf?model=o/n&file=m.gguf"]);
    now.t += 1_999;
    host.fire("deep-link://new-url", ["vozev://open_from_hf?model=o/n&file=m.gguf"]);
    expect(visited).toEqual(["/hub?tab=discover&kind=models&model=o%2Fn&file=m.gguf&intent=1"]);
    // The same model with another file is another link.
    host.fire("deep-link://new-url", ["vozev://open_from_hf?model=o/n"]);
    now.t += 2_000;
    host.fire("deep-link://new-url", ["vozev://open_from_hf?model=o/n&file=m.gguf"]);
    expect(visited.slice(1)).toEqual([
      "/hub?tab=discover&kind=models&model=o%2Fn&intent=2",
      "/hub?tab=discover&kind=models&model=o%2Fn&file=m.gguf&intent=3",
    ]);
    expect(host.callsTo("reveal_main_window")).toHaveLength(3);
  });

  it("opens the last accepted link of a list and refuses malformed ones", async () => {
    const { host, r, visited } = router({ t: 0 });
    host.answer("plugin:deep-link|get_current", [
      "vozev://open_from_hf?model=a/b",
      "vozev://open_from_hf?model=c/d",
      "vozev://open_from_hf?model=e/f&extra=1",
    ]);
    await r.start();
    expect(visited).toEqual(["/hub?tab=discover&kind=models&model=c%2Fd&intent=2"]);
  });

  it("readies the screen before links reach it, in order, and only when links come", async () => {
    const { host, shell } = fakeShell();
    const steps: string[] = [];
    let ready = false;
    let release = () => {};
    const r = new DeepLinkRouter({
      shell,
      navigate: (p) => steps.push(`navigate ${p}`),
      screenHandler: () => (ready ? (links) => (steps.push(`screen ${links.join(",")}`), "unhandled") : null),
      prepareScreen: () => {
        steps.push("prepare");
        if (ready) return Promise.resolve();
        return new Promise<void>((resolve) => {
          release = () => {
            ready = true;
            resolve();
          };
        });
      },
    });
    await r.start();
    expect(steps).toEqual([]);
    host.fire("deep-link://new-url", ["vozev://run?x"]);
    host.fire("deep-link://new-url", ["vozev://open_from_hf?model=a/b"]);
    await Promise.resolve();
    expect(steps).toEqual(["prepare"]);
    release();
    await vi.waitFor(() => expect(steps).toHaveLength(5));
    expect(steps).toEqual([
      "prepare",
      "screen vozev://run?x",
      "prepare",
      "screen vozev://open_from_hf?model=a/b",
      "navigate /hub?tab=discover&kind=models&model=a%2Fb&intent=1",
    ]);
  });

  it("lets the screen take or ignore a list first", async () => {
    const answers: Array<"taken" | "ignored"> = ["ignored", "taken"];
    const { host, r, visited } = router({ t: 0 }, () => answers.shift()!);
    await r.start();
    host.fire("deep-link://new-url", ["vozev://run?x", "vozev://open_from_hf?model=a/b"]);
    expect(host.callsTo("reveal_main_window")).toHaveLength(0);
    host.fire("deep-link://new-url", ["vozev://run?x"]);
    expect(host.callsTo("reveal_main_window")).toHaveLength(1);
    expect(visited).toEqual([]);
  });
});
