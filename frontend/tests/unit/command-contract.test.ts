import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { describe, expect, it } from "vitest";
import contract from "../../src/shell/command-contract.json";

/** One entry of `Commands` in host.ts, as written there. */
interface Declared {
  name: string;
  keys: string[];
  optionalKeys: string[];
  mode: string | null;
}

function memberName(name: ts.PropertyName): string {
  if (ts.isIdentifier(name) || ts.isStringLiteral(name)) return name.text;
  throw new Error(`a member of Commands has a name this test cannot read: ${name.getText()}`);
}

/** Reads the `Commands` interface from the source of host.ts. */
function declaredCommands(): Declared[] {
  const path = fileURLToPath(new URL("../../src/shell/host.ts", import.meta.url));
  const source = ts.createSourceFile(path, readFileSync(path, "utf8"), ts.ScriptTarget.Latest, true);
  const commands = source.statements.find(
    (s): s is ts.InterfaceDeclaration => ts.isInterfaceDeclaration(s) && s.name.text === "Commands",
  );
  if (!commands) throw new Error("host.ts has no Commands interface");
  return commands.members.map((member) => {
    if (!ts.isPropertySignature(member) || !member.type || !ts.isTupleTypeNode(member.type)) {
      throw new Error(`Commands holds something other than a tuple: ${member.getText()}`);
    }
    const name = memberName(member.name);
    const [args, , mode] = member.type.elements;
    const keys: string[] = [];
    const optionalKeys: string[] = [];
    if (ts.isTypeLiteralNode(args)) {
      for (const arg of args.members) {
        if (!arg.name) continue;
        keys.push(memberName(arg.name));
        if (arg.questionToken) optionalKeys.push(memberName(arg.name));
      }
    } else if (!(ts.isTypeReferenceNode(args) && args.typeName.getText() === "NoArgs")) {
      throw new Error(`${name}: arguments are an object type or NoArgs, not ${args.getText()}`);
    }
    const modeText =
      mode && ts.isLiteralTypeNode(mode) && ts.isStringLiteral(mode.literal) ? mode.literal.text : null;
    return { name, keys, optionalKeys, mode: modeText };
  });
}

const shellCommands = new Map(contract.commands.map((c) => [c.name, c]));
const granted = new Set(contract.grantedPluginCommands);
const declared = declaredCommands();

describe("the front end's commands agree with the shell's command contract", () => {
  it("names only commands the shell has, or plugin commands the main page is granted", () => {
    expect(declared.length).toBeGreaterThan(0);
    const unknown = declared
      .map((d) => d.name)
      .filter((name) => (name.startsWith("plugin:") ? !granted.has(name) : !shellCommands.has(name)));
    expect(unknown).toEqual([]);
  });

  it("sends exactly the argument keys each command takes, in its mode", () => {
    // Every difference is reported, not only the first; unknown names are the test above's.
    for (const d of declared) {
      const spec = shellCommands.get(d.name);
      if (!spec) continue;
      expect.soft(spec.request, `${d.name} takes the raw request and goes through callRaw`).toBe(false);
      expect.soft([...d.keys].sort(), `${d.name}: argument keys`).toEqual(spec.args.map((a) => a.key).sort());
      const required = spec.args.filter((a) => !a.optional).map((a) => a.key);
      expect
        .soft(
          d.optionalKeys.filter((k) => required.includes(k)),
          `${d.name}: arguments the shell requires`,
        )
        .toEqual([]);
      expect.soft(d.mode, `${d.name}: mode`).toBe(spec.mode);
    }
  });

  it("gives no framework service a mode of the shell's own commands", () => {
    const withMode = declared.filter((d) => d.name.startsWith("plugin:") && d.mode !== null);
    expect(withMode.map((d) => d.name)).toEqual([]);
  });
});
