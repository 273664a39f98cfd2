import { describe, expect, it } from "vitest";
import { apiCalls, installFakeShell } from "../support/fake-shell";
import { LOGIN, logInAs, messages, settle, startAt, text, waitFor } from "../support/app";

describe("account page", () => {
  it("asks for the member record with the log-in's id and token and shows its mobile, once per visit", async () => {
    const shell = installFakeShell();
    shell.serve({
      memberinfo: (body) => ({ status: 200, msg: "获取成功", content: { mobile: `user-${body.id}` } }),
      jiedian_liebiao: () => ({ status: 200, msg: "ok", content: [] }),
    });
    logInAs();
    const { router } = await startAt("/account/index");
    await waitFor(() => messages().length, "a message");
    expect(apiCalls(shell, "memberinfo").map((c) => c.json)).toEqual([{ id: LOGIN.uid, token: LOGIN.accessToken }]);
    expect(messages()).toEqual([{ text: "获取成功", type: "success" }]);
    expect(text(".el-form-item__label")).toBe("用户昵称：");
    expect(text(".account-name")).toBe("user-7");

    await router.push("/welcome");
    await router.push("/account/index");
    await waitFor(() => apiCalls(shell, "memberinfo").length === 2, "the second member request");
    await settle();
    expect(messages().filter((m) => m.text === "获取成功")).toHaveLength(2);
  });

  it.each([
    ["a refusal shows its msg", (shell) => shell.serve({ memberinfo: () => ({ status: 401, msg: "登录失效" }) }), "登录失效"],
    [
      "a failed request shows the JSON text",
      (shell) => {
        shell.httpHandler = () => {
          throw "timed out";
        };
      },
      '"timed out"',
    ],
  ])("%s and leaves the name empty", async (_, arrange, shown) => {
    const shell = installFakeShell();
    arrange(shell);
    logInAs();
    await startAt("/account/index");
    await waitFor(() => messages().length, "a message");
    expect(messages()).toEqual([{ text: shown, type: "error" }]);
    expect(text(".account-name")).toBe("");
  });
});

describe("about page", () => {
  it("frames the service's page with id then token in the query, and no referrer", async () => {
    installFakeShell();
    logInAs({ uid: "42", accessToken: "abc.def", username: "demo" });
    await startAt("/about/index");
    const frame = await waitFor(() => document.querySelector("iframe.about-frame"), "the frame");
    expect(frame.getAttribute("src")).toBe("https://127.0.0.1:9/vip/guanyuwomen?id=42&token=abc.def");
    expect(frame.getAttribute("referrerpolicy")).toBe("no-referrer");
    expect(document.title).toBe("关于我们 | Quennvale加速器");
  });
});
