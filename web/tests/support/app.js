import { flushPromises } from "@vue/test-utils";
import { afterEach, vi } from "vitest";

const mounted = [];
afterEach(() => {
  // Unmounting runs the pages' own clean-up (key listeners, event subscriptions).
  while (mounted.length) mounted.pop().unmount();
});

// A loopback address nothing listens on: no unit test is meant to reach it.
export const SERVICE = "https://127.0.0.1:9";

export const SETTINGS = { Title: "Quennvale加速器", serviceOrigin: SERVICE };

// Serves "/serverConfig.json" to the page's fetch.
export function stubSettings(settings = SETTINGS) {
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url) => {
      if (String(url).endsWith("serverConfig.json") && settings) {
        return new Response(JSON.stringify(settings), { status: 200, headers: { "content-type": "application/json" } });
      }
      return new Response("not found", { status: 404 });
    }),
  );
}

// A logged-in session as the log-in page leaves it.
export const LOGIN = { uid: "7", accessToken: "tok-7", username: "demo" };

// Written straight into the page's storage, before any app module (and so the router) exists.
export function logInAs({ uid, accessToken, username, roles = ["admin"] } = LOGIN) {
  const expires = new Date(2099, 9, 30).getTime();
  document.cookie = `authorized-token-vpnclient=${encodeURIComponent(JSON.stringify({ uid, accessToken, expires }))}; path=/`;
  sessionStorage.setItem("user-info-vpnclient", JSON.stringify({ refreshToken: accessToken, expires, uid, username, roles }));
}

// Starts the whole app as main.js does, on the given hash path, and waits until it has settled.
export async function startAt(path, settings = SETTINGS) {
  stubSettings(settings);
  window.location.hash = `#${path}`;
  const host = document.createElement("div");
  document.body.appendChild(host);
  const { startApp } = await import("@/startup");
  const { app, router } = await startApp(host);
  mounted.push(app);
  await router.isReady();
  await settle();
  return { app, router, host };
}

// Lets promises, lazy route components and Vue's render queue run to completion.
export async function settle(rounds = 5) {
  for (let i = 0; i < rounds; i++) {
    await flushPromises();
    await new Promise((r) => setTimeout(r, 0));
  }
}

export function messages() {
  return [...document.querySelectorAll(".el-message")].map((m) => ({
    text: m.querySelector(".el-message__content")?.textContent ?? "",
    type: [...m.classList].find((c) => /^el-message--(success|warning|error|info)$/.test(c))?.replace("el-message--", ""),
  }));
}

export function text(selector) {
  return document.querySelector(selector)?.textContent ?? null;
}

export async function typeInto(input, value) {
  input.value = value;
  input.dispatchEvent(new Event("input", { bubbles: true }));
  input.dispatchEvent(new FocusEvent("blur"));
  await settle(2);
}

export async function click(el) {
  el.dispatchEvent(new MouseEvent("click", { bubbles: true }));
  await settle();
}

export function buttonByText(label) {
  return [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === label.trim());
}

// Polls until `check` returns something truthy (bounded: 100 rounds of 50 ms), then returns it.
export async function waitFor(check, what = "condition") {
  for (let i = 0; i < 100; i++) {
    await settle(1);
    const value = check();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}
