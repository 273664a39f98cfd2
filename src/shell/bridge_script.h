// The page side of the command bridge, injected at document start (see PageBridge).
#pragma once

namespace velmorastride::shell {

// Holds the script that gives a page its calls into the shell; it is valid JavaScript only once
// @SECRET@ and @COOKIES@ are filled in. A call stores its promise functions under the next id and
// posts JSON; deliver removes that entry and settles the promise, so a second reply to the same id
// is ignored. Each listener gets its own wrapper object, so a callback registered twice runs twice
// and each returned function removes one registration. Setting "a=1; path=/" stores 1 under a,
// "a=1; max-age=0" deletes a, and either sends the whole jar to the shell.
inline constexpr const char* BRIDGE_SCRIPT = R"js(
// Injected at document start into the top frame of every page the shell serves. Defines exactly
// window.__VINTREL__ = { invoke, listen, http }; every message carries the per-launch secret,
// which stays inside this closure. Also gives the page a session-only document.cookie, which
// WebKit does not keep for a custom scheme.
(function () {
  "use strict";
  const secret = "@SECRET@";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vintrel;
  const post = handler ? handler.postMessage.bind(handler) : null;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function send(kind, body) {
    return new Promise((resolve, reject) => {
      if (!post) {
        reject("shell bridge unavailable");
        return;
      }
      const id = nextId++;
      pending.set(id, { resolve, reject });
      post(JSON.stringify(Object.assign({ secret, id, kind }, body)));
    });
  }

  const api = Object.freeze({
    invoke(cmd, args) {
      return send("invoke", { cmd: String(cmd), args: args === undefined ? {} : args });
    },
    listen(event, cb) {
      const name = String(event);
      const entry = { cb };
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(entry);
      return () => {
        const set = listeners.get(name);
        if (set) set.delete(entry);
      };
    },
    http(request) {
      return send("http", { request });
    },
  });

  // The shell's way in: replies to calls, and events.
  function deliver(text) {
    const m = JSON.parse(text);
    if (m.kind === "reply") {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.value === undefined ? null : m.value);
      else p.reject(m.error);
    } else if (m.kind === "event") {
      const set = listeners.get(m.event);
      if (!set) return;
      for (const entry of Array.from(set)) {
        try {
          entry.cb(m.payload);
        } catch (e) {
          setTimeout(() => {
            throw e;
          });
        }
      }
    }
  }

  Object.defineProperty(window, "__VINTREL__", { value: api, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "__VINTREL_INTERNAL__", { value: deliver, writable: false, configurable: false, enumerable: false });

  // Session cookies: name -> value, kept by the shell for this run and handed to every new document.
  const jar = @COOKIES@;
  function expired(attributes) {
    for (const attribute of attributes) {
      const eq = attribute.indexOf("=");
      const key = (eq < 0 ? attribute : attribute.slice(0, eq)).trim().toLowerCase();
      const value = eq < 0 ? "" : attribute.slice(eq + 1).trim();
      if (key === "max-age" && /^-?\d+$/.test(value) && Number(value) <= 0) return true;
      if (key === "expires") {
        const when = Date.parse(value);
        if (!Number.isNaN(when) && when <= Date.now()) return true;
      }
    }
    return false;
  }
  Object.defineProperty(Document.prototype, "cookie", {
    configurable: true,
    get() {
      return Object.keys(jar).map((name) => name + "=" + jar[name]).join("; ");
    },
    set(text) {
      const parts = String(text).split(";");
      const first = parts.shift();
      const eq = first.indexOf("=");
      if (eq <= 0) return;
      const name = first.slice(0, eq).trim();
      if (!name) return;
      if (expired(parts)) delete jar[name];
      else jar[name] = first.slice(eq + 1).trim();
      send("cookies", { jar: Object.assign({}, jar) }).catch(() => {});
    },
  });
})();
)js";

}  // namespace velmorastride::shell
