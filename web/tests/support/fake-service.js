// The acceleration service as the front end sees it, on loopback over HTTPS: log-in, registration,
// node list and member information under "/Brisvel4/", and the about page. Every request is
// recorded (also served at GET /__test/requests) so tests can assert what the page sent.
import { createHash, randomBytes } from "node:crypto";
import { createServer } from "node:https";
import { makeTestCertificates } from "./test-ca.js";

const md5 = (text) => createHash("md5").update(text).digest("hex");

export const DEMO_USER = { username: "demo", password: "123456" };

export function defaultNodes({ host = "127.0.0.1", password = "vintrel-test" } = {}) {
  return [{ id: "1", ping: "20ms", zhanghao: "", mima: password, jiedian: host, shuoming: "本地节点", shoufei: "免费", is_shoufei: "0" }];
}

const escapeHtml = (text) => String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

function json(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { "content-type": "application/json; charset=utf-8", "content-length": Buffer.byteLength(body) });
  res.end(body);
}

// What a hostile page in the about frame would try: the desktop shell's message channel without the
// per-launch secret (none, and a guessed one). A command, a configuration and an HTTP request to
// "/__test/bridge-reached" here; the page then reports at "/__test/frame-report" whether it found
// the channel at all.
const HOSTILE_FRAME_SCRIPT = `<script>
(() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vintrel;
  const tries = [
    { id: 1, kind: "invoke", cmd: "start_vpn", args: {} },
    { id: 2, secret: "guess", kind: "invoke", cmd: "set_config", args: { config: "direct" } },
    { id: 3, kind: "http", request: { method: "GET", url: location.origin + "/__test/bridge-reached" } },
  ];
  if (channel) for (const m of tries) channel.postMessage(JSON.stringify(m));
  fetch("/__test/frame-report?channel=" + (channel ? 1 : 0));
})();
</script>`;

export async function startFakeService({ port = 0, certificates = makeTestCertificates(), nodes = defaultNodes(), nodeListStatus = 200, hostileAbout = false } = {}) {
  const users = new Map([[DEMO_USER.username, { id: "10001", digest: md5(DEMO_USER.password) }]]);
  const sessions = new Map(); // token -> user name
  const requests = [];
  const overrides = {};

  const api = {
    login: ({ username, password }) => {
      const user = users.get(username);
      if (!user || user.digest !== password) return { status: 400, msg: "账号或密码错误" };
      const token = randomBytes(16).toString("hex");
      sessions.set(token, username);
      return { status: 200, msg: "登录成功", content: { id: user.id, token } };
    },
    register: ({ username, password }) => {
      if (!username || !/^[0-9a-f]{32}$/.test(password ?? "")) return { status: 400, msg: "参数错误" };
      if (users.has(username)) return { status: 400, msg: "用户已存在" };
      users.set(username, { id: String(10001 + users.size), digest: password });
      return { status: 200, msg: "注册成功" };
    },
    jiedian_liebiao: () => ({ status: nodeListStatus, msg: "获取成功", content: nodes }),
    memberinfo: ({ id, token }) => {
      const username = sessions.get(token);
      if (!username || users.get(username).id !== String(id)) return { status: 401, msg: "登录已失效" };
      return { status: 200, msg: "获取成功", content: { mobile: username } };
    },
  };

  const server = createServer({ key: certificates.key, cert: certificates.cert }, (req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const url = new URL(req.url, "https://127.0.0.1");
      const body = Buffer.concat(chunks).toString("utf8");
      if (url.pathname === "/__test/requests") return json(res, 200, requests);
      let parsed = null;
      try {
        parsed = body ? JSON.parse(body) : null;
      } catch {
        parsed = null;
      }
      requests.push({ method: req.method, path: url.pathname, query: [...url.searchParams], headers: req.headers, body, json: parsed });

      const name = url.pathname.startsWith("/Brisvel4/") ? url.pathname.slice("/Brisvel4/".length) : null;
      const method = name === "jiedian_liebiao" ? "GET" : "POST";
      if (name && (overrides[name] || api[name]) && req.method === method) {
        return json(res, 200, (overrides[name] ?? api[name])(parsed ?? {}));
      }
      if (url.pathname === "/vip/guanyuwomen" && req.method === "GET") {
        const id = url.searchParams.get("id") ?? "";
        const page = `<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>关于我们</title></head>` +
          `<body><h2>关于 Quennvale加速器</h2><p id="member">会员编号 ${escapeHtml(id)}</p>` +
          `${hostileAbout ? HOSTILE_FRAME_SCRIPT : ""}</body></html>`;
        res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
        return res.end(page);
      }
      res.writeHead(404, { "content-type": "text/html; charset=utf-8" });
      res.end("<html><body>not found</body></html>");
    });
  });

  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  const actualPort = server.address().port;
  return {
    origin: `https://127.0.0.1:${actualPort}`,
    port: actualPort,
    certificates,
    requests,
    // Replaces one API's answer: (body) => reply object.
    answer(name, fn) {
      overrides[name] = fn;
    },
    calls(name) {
      return requests.filter((r) => r.path === `/Brisvel4/${name}`);
    },
    close() {
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
