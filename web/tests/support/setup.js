import { afterEach, beforeEach, vi } from "vitest";

// Every test starts from an empty page: no storage, no cookie, no shell, fresh module singletons
// (router, stores), and its own settings file.
beforeEach(() => {
  vi.resetModules();
  window.localStorage.clear();
  window.sessionStorage.clear();
  for (const cookie of document.cookie.split(";")) {
    const name = cookie.split("=")[0].trim();
    if (name) document.cookie = `${name}=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/`;
  }
  delete window.__VINTREL__;
  document.body.innerHTML = "";
  window.location.hash = "";
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});
