// The only module of the page that talks to the desktop shell. Everything else imports from here,
// so tests replace the shell by installing a fake `window.__VINTREL__` before the page runs.
//
// What the shell injects into the page before any script of ours runs (and nothing more):
//
//   window.__VINTREL__ = {
//     invoke(cmd, args)  -> Promise   resolves with null, or rejects with a text (the command's error)
//     listen(event, cb)  -> unlisten  cb(payload) for every event; payload is the JSON value the shell
//                                     emitted, already decoded ("state-update" gives a string such as
//                                     "Connected"); calling unlisten() stops the callbacks
//     http(request)      -> Promise   request = { method, url, headers: {name: value}, body: text|null }
//                                     resolves with { status, headers: {name: value}, body: text } for
//                                     every HTTP answer, whatever its status; rejects with a text when
//                                     no answer came (no connection, TLS failure, time-out)
//   }
//
// Commands: "set_config" { config: one proxy line }, "start_vpn", "stop_vpn", "get_state" (its
// answer comes as a "state-update" event), "close_splashscreen". Args is always an object, {} when a
// command takes none. The shell authenticates this object to itself with a per-launch secret the
// page never sees; web/SHELL_CONTRACT.md keeps the same text for the shell's side.

const NO_SHELL = "shell bridge unavailable";

function shell() {
  return typeof window === "undefined" ? undefined : window.__VINTREL__;
}

export function invoke(cmd, args = {}) {
  const s = shell();
  if (!s) return Promise.reject(NO_SHELL);
  return s.invoke(cmd, args);
}

// Subscribes to an event of this window; returns the function that ends the subscription.
export function listen(event, cb) {
  const s = shell();
  if (!s) return () => {};
  const unlisten = s.listen(event, cb);
  return typeof unlisten === "function" ? unlisten : () => {};
}

// One HTTP exchange performed by the shell, outside the page's own origin rules.
export function http(request) {
  const s = shell();
  if (!s) return Promise.reject(NO_SHELL);
  return s.http(request);
}
