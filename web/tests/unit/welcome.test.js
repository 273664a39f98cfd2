import { describe, expect, it, vi } from "vitest";
import { installFakeShell } from "../support/fake-shell";
import { buttonByText, click, logInAs, messages, settle, startAt, text, waitFor } from "../support/app";

const NODES = [
  { id: 1, ping: "35ms", zhanghao: "a", mima: "p1", jiedian: "h1.example", shuoming: "东京", shoufei: "VIP", is_shoufei: 1 },
  { id: "2", ping: "80ms", zhanghao: "b", mima: "p2", jiedian: "h2.example", shuoming: "香港", shoufei: "免费", is_shoufei: 0 },
];

function nodeService(shell, reply = () => ({ status: 200, msg: "获取成功", content: NODES })) {
  shell.serve({ jiedian_liebiao: reply });
}

async function openWelcome(shell) {
  logInAs();
  const started = await startAt("/welcome");
  shell.invocations.length = 0;
  return started;
}

// The page's own get_state, 500 ms after it is shown, may land anywhere in a test; it has a test of its own.
const commands = (shell) => shell.invocations.map((i) => i.cmd).filter((cmd) => cmd !== "get_state");
const circleText = () => text(".vpn-circle h1");

function remember(node) {
  localStorage.setItem("selectVpnConfig", JSON.stringify(node));
}

async function openDialog() {
  await click(document.querySelector(".node-button"));
  await waitFor(() => document.querySelectorAll(".node-list .el-table__body tr").length, "the node rows");
}

function rows() {
  return [...document.querySelectorAll(".node-list .el-table__body tr")];
}

describe("node connection page", () => {
  it.each([
    [null, "点击连接", "is-disconnected"],
    ["Connecting", "连接中", "is-disconnected"],
    ["Connected", "已连接", "is-connected"],
    ["Disconnecting", "断开中", "is-disconnected"],
    ["Disconnected", "点击连接", "is-disconnected"],
  ])("shows state %s as %s", async (state, shown, look) => {
    const shell = installFakeShell();
    await openWelcome(shell);
    if (state) shell.emit("state-update", state);
    await settle(1);
    expect(circleText()).toBe(shown);
    expect(document.querySelector(".vpn-circle").classList.contains(look)).toBe(true);
  });

  it.each([
    [null, "点击连接"],
    ["Connecting", "连接中"],
    ["Connected", "已连接，点击断开"],
    ["Disconnecting", "断开中"],
    ["Disconnected", "点击连接"],
  ])("the circle is a button named for state %s: %s", async (state, name) => {
    const shell = installFakeShell();
    await openWelcome(shell);
    if (state) shell.emit("state-update", state);
    await settle(1);
    const circle = document.querySelector(".vpn-circle");
    expect(circle.tagName).toBe("BUTTON");
    expect(circle.getAttribute("type")).toBe("button");
    expect(circle.getAttribute("aria-label")).toBe(name);
  });

  it.each([
    ["Address already in use (os error 98)", "连接失败：Address already in use (os error 98)"],
    ["", "连接失败"],
  ])("an engine that ended unasked (%j) is shown as an error", async (reason, shown) => {
    const shell = installFakeShell();
    await openWelcome(shell);
    shell.emit("engine-error", reason);
    shell.emit("state-update", "Disconnected");
    await settle(1);
    expect(messages()).toContainEqual({ text: shown, type: "error" });
    expect(circleText()).toBe("点击连接");
  });

  it("asks for the state 500 ms after it is shown, and stops listening when left", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const shell = installFakeShell();
    logInAs();
    const started = startAt("/welcome");
    // the app's own start-up needs real time for lazy pages: let it run in steps
    for (let i = 0; i < 200 && !document.querySelector(".vpn-circle"); i++) await vi.advanceTimersByTimeAsync(1);
    expect(shell.sent("get_state")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(600);
    expect(shell.sent("get_state")).toHaveLength(1);
    vi.useRealTimers();
    const { router } = await started;
    expect(shell.listenerCount("state-update")).toBe(1);
    await router.push("/error/500");
    await settle();
    expect(shell.listenerCount("state-update")).toBe(0);
  });

  it("shows the remembered node's name on the button, or 请选择节点", async () => {
    const shell = installFakeShell();
    await openWelcome(shell);
    expect(buttonByText("请选择节点")).toBeTruthy();
  });

  it.each([
    ["no node chosen", null, null, { text: "请选择节点", type: "error" }],
    ["a node with an empty id", { id: "", shuoming: "x" }, null, { text: "请选择节点", type: "error" }],
    ["Connecting", { id: "1" }, "Connecting", { text: "连接中", type: "warning" }],
    ["Disconnecting", { id: "1" }, "Disconnecting", { text: "断开中", type: "warning" }],
  ])("a click on the circle with %s shows a message and sends no command", async (_, node, state, shown) => {
    const shell = installFakeShell();
    if (node) remember(node);
    await openWelcome(shell);
    if (state) shell.emit("state-update", state);
    await click(document.querySelector(".vpn-circle"));
    expect(messages()).toEqual([shown]);
    expect(commands(shell)).toEqual([]);
  });

  it.each([
    [null, "start_vpn"],
    ["Disconnected", "start_vpn"],
    ["Connected", "stop_vpn"],
  ])("a click on the circle in state %s sends %s", async (state, cmd) => {
    const shell = installFakeShell();
    remember({ id: "1", shuoming: "东京" });
    await openWelcome(shell);
    if (state) shell.emit("state-update", state);
    await click(document.querySelector(".vpn-circle"));
    expect(commands(shell)).toEqual([cmd]);
    expect(shell.sent(cmd)[0].args).toEqual({});
  });

  it("choosing a node sends its proxy line, remembers it without the password and says 节点选择成功", async () => {
    const shell = installFakeShell();
    nodeService(shell);
    await openWelcome(shell);
    await openDialog();
    expect(messages()).toContainEqual({ text: "获取成功", type: "success" });
    expect(rows().map((r) => [...r.querySelectorAll("td")].map((td) => td.textContent.trim()))).toEqual([
      ["东京 VIP", "35ms", "未选择"],
      ["香港 免费", "80ms", "未选择"],
    ]);
    await click(rows()[1].querySelector("td"));
    expect(rows()[1].textContent).toContain("已选择");
    expect(rows()[1].style.background).toBe("#f5f7fa");
    await click(buttonByText("确定"));
    await waitFor(() => messages().some((m) => m.text === "节点选择成功"), "节点选择成功");

    expect(shell.sent("set_config").map((i) => i.args)).toEqual([{ config: "trojan, h2.example, 443 , password=p2, sni=h2.example" }]);
    const stored = JSON.parse(localStorage.getItem("selectVpnConfig"));
    expect(stored).toEqual({ id: "2", ping: "80ms", zhanghao: "b", jiedian: "h2.example", shuoming: "香港", shoufei: "免费", is_shoufei: "0" });
    expect(commands(shell)).not.toContain("start_vpn");
    await waitFor(() => buttonByText("香港"), "the node's name on the button");
    await waitFor(() => !document.querySelector(".node-list"), "the dialog to close");
  });

  it("confirming without a click re-sends the remembered node with the password of the fresh list", async () => {
    const shell = installFakeShell();
    nodeService(shell);
    remember({ id: "1", jiedian: "old-host", shuoming: "东京" });
    await openWelcome(shell);
    expect(buttonByText("东京")).toBeTruthy();
    await openDialog();
    expect(rows()[0].textContent).toContain("已选择");
    await click(buttonByText("确定"));
    await waitFor(() => shell.sent("set_config").length, "set_config");
    expect(shell.sent("set_config")[0].args.config).toBe("trojan, h1.example, 443 , password=p1, sni=h1.example");
  });

  it.each([
    ["no row selected", null],
    ["a remembered node the list no longer has", { id: "9", shuoming: "旧" }],
  ])("confirming with %s shows 请选择节点 and keeps the dialog", async (_, node) => {
    const shell = installFakeShell();
    nodeService(shell);
    if (node) remember(node);
    await openWelcome(shell);
    await openDialog();
    await click(buttonByText("确定"));
    expect(messages().filter((m) => m.type === "error")).toEqual([{ text: "请选择节点", type: "error" }]);
    expect(shell.sent("set_config")).toEqual([]);
    expect(document.querySelector(".node-list")).toBeTruthy();
  });

  it("a refused set_config leaves the dialog open with no message, the node already remembered", async () => {
    const shell = installFakeShell();
    nodeService(shell);
    shell.commands.set_config = () => Promise.reject("Permission denied (os error 13)");
    await openWelcome(shell);
    await openDialog();
    await click(rows()[0].querySelector("td"));
    const before = messages().length;
    await click(buttonByText("确定"));
    await settle();
    expect(shell.sent("set_config")).toHaveLength(1);
    expect(messages()).toHaveLength(before);
    expect(document.querySelector(".node-list")).toBeTruthy();
    expect(JSON.parse(localStorage.getItem("selectVpnConfig")).id).toBe("1");
  });

  it("opening the dialog while connected stops the connection before any choice", async () => {
    const shell = installFakeShell();
    nodeService(shell);
    await openWelcome(shell);
    shell.emit("state-update", "Connected");
    await click(document.querySelector(".node-button"));
    expect(commands(shell)).toEqual(["stop_vpn"]);
  });

  it("cancel closes the dialog and sends nothing", async () => {
    const shell = installFakeShell();
    nodeService(shell);
    await openWelcome(shell);
    await openDialog();
    await click(buttonByText("取消"));
    await waitFor(() => !document.querySelector(".node-list"), "the dialog to close");
    expect(commands(shell)).toEqual([]);
  });
});

describe("node list", () => {
  it.each([
    ["the text 200", { status: "200", msg: "文本成功", content: NODES }, { text: "文本成功", type: "success" }, 2],
    ["another status", { status: 500, msg: "服务繁忙" }, { text: "服务繁忙", type: "error" }, 0],
    ["no status at all", { msg: "?" }, { text: "?", type: "error" }, 0],
  ])("a reply with %s", async (_, reply, shown, count) => {
    const shell = installFakeShell();
    nodeService(shell, () => reply);
    await openWelcome(shell);
    await click(document.querySelector(".node-button"));
    await waitFor(() => messages().length, "a message");
    expect(messages()).toEqual([shown]);
    expect(rows()).toHaveLength(count);
  });

  it("a failed refresh keeps the rows and shows the error's JSON text", async () => {
    const shell = installFakeShell();
    nodeService(shell);
    await openWelcome(shell);
    await openDialog();
    shell.httpHandler = () => {
      throw "error sending request: tls handshake eof";
    };
    await click(buttonByText("刷新"));
    await waitFor(() => messages().some((m) => m.type === "error"), "the error");
    expect(messages().filter((m) => m.type === "error")).toEqual([{ text: '"error sending request: tls handshake eof"', type: "error" }]);
    expect(rows()).toHaveLength(2);
  });

  it("an unsuccessful HTTP reply with an HTML body counts as a failure with an empty message", async () => {
    const shell = installFakeShell();
    shell.httpHandler = () => ({ status: 502, headers: {}, body: "<html>bad gateway</html>" });
    await openWelcome(shell);
    await click(document.querySelector(".node-button"));
    await waitFor(() => messages().length, "a message");
    expect(messages()).toEqual([{ text: "", type: "error" }]);
    const [request] = shell.requests;
    expect(request).toEqual({ method: "GET", url: "https://127.0.0.1:9/Brisvel4/jiedian_liebiao", headers: {}, body: null });
  });
});
