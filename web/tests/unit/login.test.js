import { describe, expect, it } from "vitest";
import { apiCalls, installFakeShell } from "../support/fake-shell";
import { buttonByText, click, messages, settle, startAt, typeInto, waitFor } from "../support/app";

const FORMAT = "密码格式应为6-10位数字、字母、符号的任意两种组合";

function loginService(shell) {
  shell.serve({
    login: (body) =>
      body.username === "demo" && body.password === "e10adc3949ba59abbe56e057f20f883e"
        ? { status: 200, msg: "ok", content: { id: 7, token: "tok-7" } }
        : { status: 401, msg: "账号或密码错误" },
    register: (body) => (body.username === "taken" ? { status: 409, msg: "用户已存在" } : { status: 200, msg: "ok" }),
    jiedian_liebiao: () => ({ status: 200, msg: "获取成功", content: [] }),
  });
}

function inputs() {
  return [...document.querySelectorAll(".login-form input")];
}

function fieldErrors() {
  return [...document.querySelectorAll(".el-form-item__error")].map((e) => e.textContent.trim());
}

// Field errors show a moment after the check has failed.
function errorShown(error) {
  return waitFor(() => fieldErrors().includes(error), `field error ${error}`);
}

function fieldStates() {
  return [...document.querySelectorAll(".login-form .el-form-item")].map((e) =>
    e.classList.contains("is-error") ? "error" : e.classList.contains("is-success") ? "success" : "",
  );
}

async function fillLogin(username, password) {
  const [user, pass] = inputs();
  await typeInto(user, username);
  await typeInto(pass, password);
}

describe("log-in page", () => {
  it("shows the splash-closing command and the log-in form first", async () => {
    const shell = installFakeShell();
    const { router } = await startAt("/welcome");
    expect(router.currentRoute.value.path).toBe("/login");
    expect(shell.sent("close_splashscreen")).toHaveLength(1);
    expect(inputs().map((i) => i.placeholder)).toEqual(["账号", "密码"]);
    expect(document.title).toBe("登录 | Quennvale加速器");
  });

  it.each([
    ["", "请输入密码"],
    ["abcdefghijk", FORMAT], // 11 letters
    ["abc12!", FORMAT], // a symbol
    ["12345", FORMAT], // too short
    ["密码密码密码", FORMAT],
  ])("refuses the password %j with %j and sends nothing", async (password, error) => {
    const shell = installFakeShell();
    loginService(shell);
    await startAt("/login");
    await fillLogin("demo", password);
    await click(buttonByText(" 登录 "));
    await errorShown(error);
    expect(shell.requests).toHaveLength(0);
  });

  it("asks for the account name when it is left empty", async () => {
    const shell = installFakeShell();
    await startAt("/login");
    await fillLogin("", "123456");
    await click(buttonByText(" 登录 "));
    await errorShown("请输入账号");
    expect(fieldStates()).toEqual(["error", "success"]);
    expect(shell.requests).toHaveLength(0);
  });

  it("sends the MD5 digest, stores the log-in and lands on /welcome with 登录成功", async () => {
    const shell = installFakeShell();
    loginService(shell);
    const { router } = await startAt("/login");
    await fillLogin("demo", "123456");
    await click(buttonByText(" 登录 "));
    await settle();

    const [call] = apiCalls(shell, "login");
    expect(call.method).toBe("POST");
    expect(call.url).toBe("https://127.0.0.1:9/Brisvel4/login");
    expect(call.headers).toEqual({ "Content-Type": "application/json" });
    expect(call.json).toEqual({ username: "demo", password: "e10adc3949ba59abbe56e057f20f883e" });
    expect(call.body).not.toContain("123456");

    await waitFor(() => messages().length, "the success message");
    expect(router.currentRoute.value.path).toBe("/welcome");
    expect(messages()).toContainEqual({ text: "登录成功", type: "success" });

    const cookie = JSON.parse(decodeURIComponent(document.cookie.match(/authorized-token-vpnclient=([^;]*)/)[1]));
    expect(cookie).toEqual({ uid: 7, accessToken: "tok-7", expires: new Date(2099, 9, 30).getTime() });
    const session = JSON.parse(sessionStorage.getItem("user-info-vpnclient"));
    expect(session).toEqual({ refreshToken: "tok-7", expires: new Date(2099, 9, 30).getTime(), uid: 7, username: "demo", roles: ["admin"] });
    expect(document.querySelector(".navbar-user").textContent).toBe("demo");
  });

  it("accepts a password of six digits only", async () => {
    const shell = installFakeShell();
    loginService(shell);
    await startAt("/login");
    await fillLogin("demo", "123456");
    expect(fieldStates()).toEqual(["success", "success"]);
  });

  it.each([
    ["the service's msg", (shell) => loginService(shell), "账号或密码错误"],
    [
      "the JSON text of a failed request",
      (shell) => {
        shell.httpHandler = () => {
          throw "error sending request: connection refused";
        };
      },
      '"error sending request: connection refused"',
    ],
    [
      "a parse error of a reply that is not JSON",
      (shell) => {
        shell.httpHandler = () => ({ status: 200, headers: {}, body: "<html>" });
      },
      expect.stringContaining("reply is not JSON"),
    ],
  ])("a failed log-in shows %s and stays on the filled form", async (_, arrange, shown) => {
    const shell = installFakeShell();
    arrange(shell);
    const { router } = await startAt("/login");
    await fillLogin("demo", "654321");
    await click(buttonByText(" 登录 "));
    await waitFor(() => messages().length, "the error message");
    expect(router.currentRoute.value.path).toBe("/login");
    expect(messages()).toEqual([{ text: shown, type: "error" }]);
    expect(inputs()[0].value).toBe("demo");
    expect(sessionStorage.getItem("user-info-vpnclient")).toBeNull();
    expect(buttonByText(" 登录 ").classList.contains("is-loading")).toBe(false);
  });

  it("submits with Enter on the log-in form, and Enter does nothing on the registration form", async () => {
    const shell = installFakeShell();
    loginService(shell);
    const { router } = await startAt("/login");
    await click(buttonByText("注册"));
    expect(inputs().map((i) => i.placeholder)).toEqual(["账号", "密码", "确认密码"]);
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter" }));
    await settle();
    expect(shell.requests).toHaveLength(0);

    await click(buttonByText(" 返回 "));
    await fillLogin("demo", "123456");
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter" }));
    await waitFor(() => messages().length, "the success message");
    expect(apiCalls(shell, "login")).toHaveLength(1);
    expect(router.currentRoute.value.path).toBe("/welcome");
  });
});

describe("registration form", () => {
  async function openRegistration(shell) {
    loginService(shell);
    await startAt("/login");
    await click(buttonByText("注册"));
  }

  async function fillRegistration(username, password, repeat) {
    const [user, pass, again] = inputs();
    await typeInto(user, username);
    await typeInto(pass, password);
    await typeInto(again, repeat);
  }

  it.each([
    ["abc123", "", "请输入确认密码"],
    ["abc123", "abc124", "两次密码不一致!"],
    ["abc-123", "abc-123", FORMAT],
  ])("refuses %j / %j with %j", async (password, repeat, error) => {
    const shell = installFakeShell();
    await openRegistration(shell);
    await fillRegistration("new", password, repeat);
    await click(buttonByText(" 确定 "));
    await errorShown(error);
    expect(shell.requests).toHaveLength(0);
  });

  it("registers with the digest and returns to the log-in form with 注册成功", async () => {
    const shell = installFakeShell();
    await openRegistration(shell);
    await fillRegistration("new", "abc123", "abc123");
    await click(buttonByText(" 确定 "));
    await waitFor(() => messages().length, "a message");
    expect(apiCalls(shell, "register").map((c) => c.json)).toEqual([{ username: "new", password: "e99a18c428cb38d5f260853678922e03" }]);
    expect(messages()).toEqual([{ text: "注册成功", type: "success" }]);
    expect(inputs().map((i) => i.placeholder)).toEqual(["账号", "密码"]);
  });

  it("shows the service's msg when it refuses, and stays on the form", async () => {
    const shell = installFakeShell();
    await openRegistration(shell);
    await fillRegistration("taken", "abc123", "abc123");
    await click(buttonByText(" 确定 "));
    await waitFor(() => messages().length, "a message");
    expect(messages()).toEqual([{ text: "用户已存在", type: "error" }]);
    expect(inputs()).toHaveLength(3);
    expect(buttonByText(" 确定 ").classList.contains("is-loading")).toBe(false);
  });
});
