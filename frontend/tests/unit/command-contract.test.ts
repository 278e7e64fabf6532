import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { describe, expect, it } from "vitest";
import contract from "../../src/shell/command-contract.json";

/** One entry of a command interface, as written in its source. */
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

function sourceOf(file: string): ts.SourceFile {
  const path = fileURLToPath(new URL(`../../src/shell/${file}`, import.meta.url));
  return ts.createSourceFile(path, readFileSync(path, "utf8"), ts.ScriptTarget.Latest, true);
}

/** Reads an interface of command tuples from the source of one of the shell modules. */
function declaredCommands(file: string, interfaceName: string): Declared[] {
  const source = sourceOf(file);
  const commands = source.statements.find(
    (s): s is ts.InterfaceDeclaration => ts.isInterfaceDeclaration(s) && s.name.text === interfaceName,
  );
  if (!commands) throw new Error(`${file} has no ${interfaceName} interface`);
  return commands.members.map((member) => {
    if (!ts.isPropertySignature(member) || !member.type || !ts.isTupleTypeNode(member.type)) {
      throw new Error(`${interfaceName} holds something other than a tuple: ${member.getText()}`);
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
    } else if (!(ts.isTypeReferenceNode(args) && args.typeName.getText() === "NoArgs") &&
               args.kind !== ts.SyntaxKind.UndefinedKeyword) {
      throw new Error(`${name}: arguments are an object type or none, not ${args.getText()}`);
    }
    const modeText =
      mode && ts.isLiteralTypeNode(mode) && ts.isStringLiteral(mode.literal) ? mode.literal.text : null;
    return { name, keys, optionalKeys, mode: modeText };
  });
}

/** The names of `RawCommandName` in the generated module. */
function rawCommandNames(): string[] {
  const alias = sourceOf("commands.generated.ts").statements.find(
    (s): s is ts.TypeAliasDeclaration => ts.isTypeAliasDeclaration(s) && s.name.text === "RawCommandName",
  );
  if (!alias) throw new Error("commands.generated.ts has no RawCommandName");
  const members = ts.isUnionTypeNode(alias.type) ? alias.type.types : [alias.type];
  return members.flatMap((m) => (ts.isLiteralTypeNode(m) && ts.isStringLiteral(m.literal) ? [m.literal.text] : []));
}

const shellCommands = new Map(contract.commands.map((c) => [c.name, c]));
const granted = new Set(contract.grantedPluginCommands);
const generated = declaredCommands("commands.generated.ts", "ShellCommands");
const framework = declaredCommands("host.ts", "FrameworkCommands");

describe("the front end's commands agree with the shell's command contract", () => {
  it("types every keyed command of the shell, and names its raw-request commands apart", () => {
    const keyed = contract.commands.filter((c) => !c.request).map((c) => c.name);
    expect(generated.map((d) => d.name).sort()).toEqual(keyed.sort());
    const raw = contract.commands.filter((c) => c.request).map((c) => c.name);
    expect(rawCommandNames().sort()).toEqual(raw.sort());
  });

  it("sends exactly the argument keys each command takes, in its mode", () => {
    // Every difference is reported, not only the first.
    for (const d of generated) {
      const spec = shellCommands.get(d.name);
      if (!spec) continue;
      expect.soft([...d.keys].sort(), `${d.name}: argument keys`).toEqual(spec.args.map((a) => a.key).sort());
      const optional = spec.args.filter((a) => a.optional).map((a) => a.key);
      expect.soft([...d.optionalKeys].sort(), `${d.name}: optional arguments`).toEqual(optional.sort());
      expect.soft(d.mode, `${d.name}: mode`).toBe(spec.mode);
    }
  });

  it("calls as framework services only the plugin commands the main page is granted, without a mode", () => {
    expect(framework.length).toBeGreaterThan(0);
    expect(framework.filter((d) => !d.name.startsWith("plugin:") || !granted.has(d.name)).map((d) => d.name)).toEqual(
      [],
    );
    expect(framework.filter((d) => d.mode !== null).map((d) => d.name)).toEqual([]);
  });
});
