import { describe, expect, it } from "vitest";
import { installFakeShell } from "../support/fake-shell";
import { buttonByText, click, logInAs, settle, startAt, stubSettings, text, waitFor } from "../support/app";

describe("route guard", () => {
  it.each(["/", "/welcome", "/account/index", "/about/index", "/error/404", "/no/such/page"])(
    "sends %s to /login without a log-in of this session",
    async (path) => {
      installFakeShell();
      const { router } = await startAt(path);
      expect(router.currentRoute.value.path).toBe("/login");
    },
  );

  it("opens a page added after log-in on the first navigation of a session (reload)", async () => {
    const shell = installFakeShell();
    shell.serve({ memberinfo: () => ({ status: 200, msg: "ok", content: { mobile: "m" } }) });
    logInAs();
    const { router } = await startAt("/account/index");
    expect(router.currentRoute.value.path).toBe("/account/index");
    expect(document.title).toBe("我的账号 | Quennvale加速器");
    const menu = [...document.querySelectorAll(".sidebar-menu .el-menu-item")].map((m) => m.textContent.trim());
    expect(menu).toEqual(["节点连接", "我的账号", "关于我们"]);
  });

  it("goes to 404 for an unknown path and to 403 for a role the user lacks", async () => {
    installFakeShell();
    logInAs({ uid: "1", accessToken: "t", username: "guest", roles: ["guest"] });
    const { router } = await startAt("/nowhere");
    expect(router.currentRoute.value.path).toBe("/error/404");
    expect(text(".error-code")).toBe(" 404 ");
    expect(text(".error-text")).toBe(" 抱歉，你访问的页面不存在 ");
    await router.push("/about/index");
    await settle();
    expect(router.currentRoute.value.path).toBe("/error/403");
    expect(text(".error-text")).toBe(" 抱歉，你无权访问该页面 ");
    await click(buttonByText(" 返回首页 "));
    await waitFor(() => router.currentRoute.value.path === "/welcome", "the first page");
  });

  it("re-opens the page named after /redirect/", async () => {
    const shell = installFakeShell();
    shell.serve({ memberinfo: () => ({ status: 200, msg: "ok", content: { mobile: "m" } }) });
    logInAs();
    const { router } = await startAt("/welcome");
    await router.push("/redirect/account/index");
    await waitFor(() => router.currentRoute.value.path === "/account/index", "the account page");
  });

  it("keeps a logged-in user on the page when /login is asked from inside the app", async () => {
    installFakeShell();
    logInAs();
    const { router } = await startAt("/welcome");
    await router.push("/login");
    await settle();
    expect(router.currentRoute.value.path).toBe("/welcome");
  });

  it("logging out clears the log-in and the added routes, sends nothing to the engine, and lands on /login", async () => {
    const shell = installFakeShell();
    shell.serve({ jiedian_liebiao: () => ({ status: 200, msg: "ok", content: [] }) });
    logInAs();
    const { router } = await startAt("/welcome");
    shell.emit("state-update", "Connected");
    await click([...document.querySelectorAll(".el-dropdown-menu__item")].find((i) => i.textContent.includes("退出系统")));
    await waitFor(() => router.currentRoute.value.path === "/login", "the log-in page");
    expect(document.cookie).not.toContain("authorized-token-vpnclient");
    expect(sessionStorage.length).toBe(0);
    expect(router.hasRoute("/account")).toBe(false);
    expect(shell.invocations.map((i) => i.cmd).filter((c) => c !== "get_state" && c !== "close_splashscreen")).toEqual([]);
    await router.push("/account/index");
    expect(router.currentRoute.value.path).toBe("/login");
  });

  it("does not start without its settings file", async () => {
    installFakeShell();
    stubSettings(null);
    const { startApp } = await import("@/startup");
    const host = document.createElement("div");
    await expect(startApp(host)).rejects.toThrow(/serverConfig/);
    expect(host.innerHTML).toBe("");
  });

  it("fills the stored layout records from the settings file once and keeps the user's own", async () => {
    installFakeShell();
    localStorage.setItem("responsive-layout", JSON.stringify({ layout: "vertical", darkMode: true }));
    await startAt("/login", { Title: "T", serviceOrigin: "https://127.0.0.1:9", Grey: true, ResponsiveStorageNameSpace: "responsive-" });
    expect(JSON.parse(localStorage.getItem("responsive-layout"))).toEqual({ layout: "vertical", darkMode: true });
    expect(JSON.parse(localStorage.getItem("responsive-configure"))).toEqual({
      grey: true,
      weak: false,
      hideTabs: true,
      showLogo: true,
      showModel: "smart",
      multiTagsCache: false,
    });
    expect(document.documentElement.classList.contains("dark")).toBe(true);
  });
});
