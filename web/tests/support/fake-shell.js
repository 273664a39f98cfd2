// Stands in for the desktop shell in unit tests: installs window.__VINTREL__ as the shell would,
// records every command and HTTP request, and lets a test emit events and script the answers.
export function installFakeShell() {
  const listeners = new Map();
  const shell = {
    invocations: [],
    requests: [],
    // cmd -> (args) => answer; throwing (or returning a rejected promise) rejects the command
    commands: {},
    // (request) => { status, headers, body }; throwing rejects like a failed connection
    httpHandler: () => {
      throw "connection refused";
    },

    invoke(cmd, args) {
      shell.invocations.push({ cmd, args });
      const answer = shell.commands[cmd];
      return Promise.resolve().then(() => (answer ? answer(args) : null));
    },
    listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(cb);
      return () => listeners.get(event)?.delete(cb);
    },
    http(request) {
      shell.requests.push(request);
      return Promise.resolve().then(() => shell.httpHandler(request));
    },

    emit(event, payload) {
      for (const cb of listeners.get(event) ?? []) cb(payload);
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    sent(cmd) {
      return shell.invocations.filter((i) => i.cmd === cmd);
    },
    // Answers requests under "/Brisvel4/" from a table of API name -> (body) => reply object.
    serve(api) {
      shell.httpHandler = (request) => {
        const name = new URL(request.url).pathname.replace(/^\/Brisvel4\//, "");
        const handler = api[name];
        if (!handler) return { status: 404, headers: {}, body: "<html>not found</html>" };
        const reply = handler(request.body ? JSON.parse(request.body) : null, request);
        return { status: 200, headers: { "content-type": "application/json" }, body: JSON.stringify(reply) };
      };
    },
  };
  window.__VINTREL__ = shell;
  return shell;
}

// The API calls the fake service received, decoded.
export function apiCalls(shell, name) {
  return shell.requests
    .filter((r) => new URL(r.url).pathname === `/Brisvel4/${name}`)
    .map((r) => ({ ...r, json: r.body ? JSON.parse(r.body) : null }));
}
