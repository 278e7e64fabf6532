// Installed into the page before its scripts run: a stand-in for the shell's page-side API that
// answers commands from a table, records every call and lets the test deliver events. `contract`
// is the shell's command contract: a command the shell does not have is refused with its sentence.
// An answer {byArg, answers, otherwise} answers by the value of one argument; an answer {hold: true}
// waits until the test calls __hostRelease(cmd), which answers null to every held call of `cmd`.
// Nothing listens on the backend's ports of the fake machine unless a test says so.
(givenAnswers, contract) => {
  const answers = { check_backend_is_gone: true, ...givenAnswers };
  const shellCommands = new Set(contract.commands.map((c) => c.name));
  const granted = new Set(contract.grantedPluginCommands);
  const refusalOf = (cmd) => {
    if (cmd.startsWith("plugin:")) return granted.has(cmd) ? null : `Command ${cmd} not allowed by ACL`;
    return shellCommands.has(cmd) ? null : `Command ${cmd} not found`;
  };
  for (const cmd of Object.keys(answers)) {
    if (refusalOf(cmd)) throw new Error(`The fake cannot answer for the shell: ${refusalOf(cmd)}`);
  }
  const listeners = new Map();
  const calls = [];
  const held = new Map();
  window.__hostRelease = (cmd) => {
    const waiting = held.get(cmd) ?? [];
    held.delete(cmd);
    for (const answer of waiting) answer(null);
    return waiting.length;
  };
  window.__hostCalls = calls;
  window.__hostFire = (event, payload) => {
    for (const h of [...(listeners.get(event) ?? [])]) h({ event, payload });
  };
  window.__hostListening = (event) => (listeners.get(event)?.size ?? 0) > 0;
  window.__hostAnswer = (cmd, answer) => {
    if (refusalOf(cmd)) throw new Error(`The fake cannot answer for the shell: ${refusalOf(cmd)}`);
    answers[cmd] = answer;
  };
  window.__BRIX_HOST__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args: args instanceof Uint8Array ? `${args.byteLength} bytes` : args ?? null });
      const refusal = refusalOf(cmd);
      if (refusal) return Promise.reject(refusal);
      if (!(cmd in answers)) return Promise.resolve(null);
      let a = answers[cmd];
      if (a && typeof a === "object" && "byArg" in a) {
        const value = String(args?.[a.byArg]);
        a = value in a.answers ? a.answers[value] : a.otherwise;
      }
      if (a && typeof a === "object" && "hold" in a) {
        return new Promise((answer) => held.set(cmd, [...(held.get(cmd) ?? []), answer]));
      }
      return a && typeof a === "object" && "reject" in a ? Promise.reject(a.reject) : Promise.resolve(a);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
    emit() {
      return Promise.resolve();
    },
  };
}
