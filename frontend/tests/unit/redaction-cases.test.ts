/**
 * The redaction cases the shell's tests run too (tests/diagnostics/redaction_cases.json): the
 * window's own redaction must give the text the file names for every input, with the file's
 * context, whose secrets it knows only by their fingerprints.
 */
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { redactWithContext } from "../../src/app/redaction";
import type { RedactionContext } from "../../src/shell/shell-types";

interface SharedCases {
  context: Omit<RedactionContext, "secrets"> & { secrets: Array<{ secret: string; salt: string; digest: string }> };
  groups: Array<{ name: string; cases: Array<[string, string]> }>;
}

const shared: SharedCases = JSON.parse(readFileSync(new URL("../../../tests/diagnostics/redaction_cases.json", import.meta.url), "utf8"));

/** The context as the shell answers it: the secrets' fingerprints, never the secrets. */
const context: RedactionContext = {
  ...shared.context,
  secrets: shared.context.secrets.map(({ secret, salt, digest }) => ({
    length: secret.length,
    characters: /^[A-Za-z0-9._~+/=-]+$/.test(secret) ? "token" : "visible",
    salt,
    digest,
  })),
};

describe.each(shared.groups.map((g) => [g.name, g.cases] as const))("the shared redaction cases: %s", (_name, cases) => {
  it.each(cases)("redacts %j", async (input, output) => {
    const once = await redactWithContext(input, [], context);
    expect(once).toBe(output);
    expect(await redactWithContext(once, [], context)).toBe(once);
  });
});
