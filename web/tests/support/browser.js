// Debian's chromium driven by playwright-core, with a fake desktop shell: the page gets the same
// window.__VINTREL__ the real shell injects, and its commands, events and HTTP bridge are played
// here in Node (HTTP requests really go out, over TLS to the fake service, trusting only its CA).
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { request as httpsRequest } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const SCREENSHOTS = new URL("../../test-results/", import.meta.url).pathname;

export async function launchBrowser({ spki }) {
  const userDataDir = mkdtempSync(join(tmpdir(), "vintrel-chromium-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      // the about page's frame loads the fake service directly: trust exactly its key
      `--ignore-certificate-errors-spki-list=${spki}`,
    ],
    viewport: { width: 450, height: 600 },
    locale: "zh-CN",
  });
  context.setDefaultTimeout(20000);
  return {
    context,
    async close() {
      await context.close();
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Runs in every document before its scripts. Like the real shell, it serves only the app's own
// top-level page: the service's page inside the about frame gets no bridge.
function pageSide(appOrigin) {
  if (location.origin !== appOrigin || window.top !== window) return;
  const listeners = new Map();
  const call = (kind, ...args) =>
    window.__vintrelShellCall(kind, ...args).then((r) => {
      if ("error" in r) throw r.error;
      return r.value;
    });
  window.__cspViolations = [];
  document.addEventListener("securitypolicyviolation", (e) => window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
  window.__vintrelEmit = (event, payload) => {
    for (const cb of [...(listeners.get(event) ?? [])]) cb(payload);
  };
  window.__VINTREL__ = Object.freeze({
    invoke: (cmd, args) => call("invoke", cmd, args ?? {}),
    listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(cb);
      return () => listeners.get(event).delete(cb);
    },
    http: (request) => call("http", request),
  });
}

function performHttps(request, ca) {
  return new Promise((resolve) => {
    const req = httpsRequest(request.url, { method: request.method, headers: request.headers ?? {}, ca }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ value: { status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString("utf8") } }));
    });
    req.on("error", (e) => resolve({ error: `error sending request: ${e.message}` }));
    req.setTimeout(15000, () => req.destroy(new Error("timed out")));
    req.end(request.body ?? undefined);
  });
}

// The shell's side: the connection state machine in two steps per change, so a test sees the
// in-between state ("Connecting", "Disconnecting") until it calls finish().
export class FakeShell {
  constructor({ ca }) {
    this.ca = ca;
    this.state = "Disconnected";
    this.pending = null;
    this.invocations = [];
    this.httpRequests = [];
    this.refuseConfig = null;
    this.page = null;
  }

  async attach(context, appOrigin) {
    await context.exposeBinding("__vintrelShellCall", (_source, kind, a, b) => (kind === "invoke" ? this.invoke(a, b) : this.http(a)));
    await context.addInitScript({ content: `(${pageSide})(${JSON.stringify(appOrigin)});` });
  }

  commands() {
    return this.invocations.map((i) => i.cmd);
  }

  send(event, payload) {
    this.page?.evaluate(([e, p]) => window.__vintrelEmit?.(e, p), [event, payload]).catch(() => {});
  }

  emit(state) {
    this.state = state;
    this.send("state-update", state);
  }

  finish() {
    const next = this.pending;
    this.pending = null;
    if (next) this.emit(next);
  }

  // The engine ended unasked after "Connected" went out (its port taken...): as the back end
  // reports it, the reason first, then "Disconnected".
  fail(reason) {
    this.pending = null;
    this.send("engine-error", reason);
    this.emit("Disconnected");
  }

  invoke(cmd, args) {
    this.invocations.push({ cmd, args });
    switch (cmd) {
      case "set_config":
        if (this.refuseConfig) return { error: this.refuseConfig };
        this.config = args.config;
        return { value: null };
      case "start_vpn":
        if (this.state === "Disconnected" || this.state === "Disconnecting") {
          this.emit("Connecting");
          this.pending = "Connected";
        } else this.emit(this.state);
        return { value: null };
      case "stop_vpn":
        if (this.state === "Connected" || this.state === "Connecting") {
          this.emit("Disconnecting");
          this.pending = "Disconnected";
        } else this.emit(this.state);
        return { value: null };
      case "get_state":
        this.emit(this.state);
        return { value: null };
      case "close_splashscreen":
        return { value: null };
      default:
        return { error: `unknown command ${cmd}` };
    }
  }

  http(request) {
    this.httpRequests.push(request);
    return performHttps(request, this.ca);
  }
}

export function screenshotPath(name) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  return join(SCREENSHOTS, name);
}
