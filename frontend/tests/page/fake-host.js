// Installed into the page before its scripts run: a stand-in for the shell's page-side API that
// answers commands from a table, records every call and lets the test deliver events.
(answers) => {
  const listeners = new Map();
  const calls = [];
  window.__hostCalls = calls;
  window.__hostFire = (event, payload) => {
    for (const h of [...(listeners.get(event) ?? [])]) h({ event, payload });
  };
  window.__hostListening = (event) => (listeners.get(event)?.size ?? 0) > 0;
  window.__BRIX_HOST__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args: args instanceof Uint8Array ? `${args.byteLength} bytes` : args ?? null });
      if (!(cmd in answers)) return Promise.resolve(null);
      const a = answers[cmd];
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
