// Serves the built page the way the desktop shell's asset protocol does: a file by its path, else
// path + ".html", else "index.html", every answer under the page's content-security policy. The
// settings file is the built one with `serviceOrigin` pointed at the test's service.
import { readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize } from "node:path";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".ttf": "font/ttf",
};

// What the page needs and nothing wider (web/SHELL_CONTRACT.md keeps the same text for the shell).
export function contentSecurityPolicy(serviceOrigin) {
  return [
    "default-src 'self'",
    "script-src 'self'",
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self'",
    "font-src 'self'",
    "connect-src 'self'",
    `frame-src ${serviceOrigin}`,
    "object-src 'none'",
    "base-uri 'self'",
    "form-action 'none'",
  ].join("; ");
}

function isFile(path) {
  try {
    return statSync(path).isFile();
  } catch {
    return false;
  }
}

export async function startAssetServer({ distDir, serviceOrigin }) {
  const settings = JSON.parse(readFileSync(join(distDir, "serverConfig.json"), "utf8"));
  const settingsText = JSON.stringify({ ...settings, serviceOrigin });
  const csp = contentSecurityPolicy(serviceOrigin);

  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname)).replace(/^(\.\.[/\\])+/, "");
    const headers = { "content-security-policy": csp, "cache-control": "no-store" };
    if (path === "/serverConfig.json") {
      res.writeHead(200, { ...headers, "content-type": TYPES[".json"] });
      return res.end(settingsText);
    }
    const candidates = [join(distDir, path), join(distDir, path + ".html"), join(distDir, "index.html")];
    const file = candidates.find((c) => c.startsWith(distDir) && isFile(c));
    res.writeHead(200, { ...headers, "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    csp,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
