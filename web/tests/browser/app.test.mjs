// The built page in headless chromium against the fake HTTPS service, through a fake shell: the
// user's whole road from log-in to connect, disconnect, account and about, with screenshots.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, rmSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { FakeShell, launchBrowser, screenshotPath } from "../support/browser.js";
import { startAssetServer } from "../support/asset-server.js";
import { DEMO_USER, startFakeService } from "../support/fake-service.js";

const DIST = new URL("../../dist/", import.meta.url).pathname;
const LONG_NAME = "香港九龙湾国际数据中心高速专线节点-第二十七号备用线路";
const NODES = [
  { id: "1", ping: "20ms", zhanghao: "", mima: "pw-one", jiedian: "127.0.0.1", shuoming: "本地节点", shoufei: "免费", is_shoufei: "0" },
  { id: "2", ping: "45ms", zhanghao: "", mima: "pw-two", jiedian: "localhost", shuoming: "备用节点", shoufei: "VIP", is_shoufei: "1" },
  { id: "3", ping: "80ms", zhanghao: "", mima: "pw-three", jiedian: "localhost", shuoming: LONG_NAME, shoufei: "VIP", is_shoufei: "1" },
];

let service, assets, browser, shell, page;

const toast = (text) => page.locator(".el-message", { hasText: text });
const circle = () => page.locator(".vpn-circle h1");

async function screenshot(name) {
  // the settled page: transitions finished, toasts (asserted on their own) left out
  await page.screenshot({ path: screenshotPath(name), animations: "disabled", style: ".el-message { display: none; }" });
}

describe("front end in chromium", () => {
  before(async () => {
    assert.ok(existsSync(`${DIST}index.html`), "build the page first (npm run build)");
    service = await startFakeService({ nodes: NODES });
    assets = await startAssetServer({ distDir: DIST, serviceOrigin: service.origin });
    shell = new FakeShell({ ca: service.certificates.ca });
    browser = await launchBrowser({ spki: service.certificates.spki });
    await shell.attach(browser.context, assets.origin);
    page = browser.context.pages()[0] ?? (await browser.context.newPage());
    shell.page = page;
    page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  });

  after(async () => {
    await browser?.close();
    await assets?.close();
    await service?.close();
    if (service) rmSync(service.certificates.dir, { recursive: true, force: true });
  });

  it("starts on the log-in page and closes the splash", async () => {
    await page.goto(`${assets.origin}/#/welcome`);
    await page.getByPlaceholder("账号").waitFor();
    assert.match(page.url(), /#\/login$/);
    assert.equal(await page.title(), "登录 | Quennvale加速器");
    assert.deepEqual(shell.commands(), ["close_splashscreen"]);
    await screenshot("login.png");
  });

  it("refuses a malformed password in the form, without a request", async () => {
    await page.getByPlaceholder("账号").fill(DEMO_USER.username);
    await page.getByPlaceholder("密码").fill("abc12!");
    await page.getByRole("button", { name: "登录" }).click();
    await page.getByText("密码格式应为6-10位数字、字母、符号的任意两种组合").waitFor();
    assert.equal(service.calls("login").length, 0);
    // In the 450 px window the message takes two lines: they stay above the button, inside the form.
    const box = await page.evaluate(() => {
      const rect = (e) => e.getBoundingClientRect();
      const error = rect(document.querySelector(".login-form .el-form-item__error"));
      const button = rect([...document.querySelectorAll(".login-form button")].find((b) => b.textContent.trim() === "登录"));
      const form = rect(document.querySelector(".login-form"));
      return { errorBottom: error.bottom, errorLeft: error.left, errorRight: error.right, buttonTop: button.top, formLeft: form.left, formRight: form.right };
    });
    assert.ok(box.errorBottom <= box.buttonTop, JSON.stringify(box));
    assert.ok(box.errorLeft >= box.formLeft && box.errorRight <= box.formRight, JSON.stringify(box));
    await screenshot("login-bad-password.png");
  });

  it("shows the service's refusal of a wrong password", async () => {
    await page.getByPlaceholder("密码").fill("654321");
    await page.getByRole("button", { name: "登录" }).click();
    await toast("账号或密码错误").waitFor();
    assert.match(page.url(), /#\/login$/);
  });

  it("logs in with the MD5 digest and lands on the node page", async () => {
    await page.getByPlaceholder("密码").fill(DEMO_USER.password);
    await page.keyboard.press("Enter");
    await toast("登录成功").waitFor();
    await circle().waitFor();
    assert.match(page.url(), /#\/welcome$/);
    const login = service.calls("login").at(-1);
    assert.deepEqual(login.json, { username: "demo", password: createHash("md5").update("123456").digest("hex") });
    assert.ok(!login.body.includes("123456"));
    assert.equal(login.headers.referer, undefined);
    assert.equal(await circle().textContent(), "点击连接");
  });

  it("asks for a node when the circle is clicked before any was chosen", async () => {
    const before = shell.commands().filter((c) => c !== "get_state");
    await page.locator(".vpn-circle").click();
    await toast("请选择节点").waitFor();
    assert.deepEqual(shell.commands().filter((c) => c !== "get_state"), before);
  });

  it("lists the service's nodes and chooses one", async () => {
    await page.getByRole("button", { name: "请选择节点" }).click();
    await toast("获取成功").waitFor();
    const rows = page.locator(".node-list .el-table__body tr");
    await rows.nth(1).waitFor();
    assert.equal(await rows.count(), 3);
    await rows.nth(1).click();
    await rows.nth(1).getByText("已选择").waitFor();
    await screenshot("node-list.png");
    await page.getByRole("button", { name: "确定" }).click();
    await toast("节点选择成功").waitFor();
    assert.equal(shell.config, "trojan, localhost, 443 , password=pw-two, sni=localhost");
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("selectVpnConfig")));
    assert.equal(stored.id, "2");
    assert.equal("mima" in stored, false);
    await page.getByRole("button", { name: "备用节点", exact: true }).waitFor();
    await page.locator(".node-list").waitFor({ state: "detached" });
  });

  it("connects and disconnects with the circle", async () => {
    await page.locator(".vpn-circle").click();
    await page.locator(".vpn-circle h1", { hasText: "连接中" }).waitFor();
    shell.finish();
    await page.locator(".vpn-circle.is-connected h1", { hasText: "已连接" }).waitFor();
    await screenshot("connected.png");

    await page.locator(".vpn-circle").click();
    await page.locator(".vpn-circle h1", { hasText: "断开中" }).waitFor();
    shell.finish();
    await page.locator(".vpn-circle.is-disconnected h1", { hasText: "点击连接" }).waitFor();
    const road = shell.commands().filter((c) => c === "start_vpn" || c === "stop_vpn");
    assert.deepEqual(road, ["start_vpn", "stop_vpn"]);
  });

  it("connects and disconnects with the keyboard alone, and says why a connect failed", async () => {
    // Tab from the top of the page until the round button has the focus (a bounded walk).
    await page.evaluate(() => document.activeElement?.blur());
    let focused = false;
    for (let i = 0; i < 40 && !focused; i++) {
      await page.keyboard.press("Tab");
      focused = await page.evaluate(() => document.activeElement?.classList.contains("vpn-circle"));
    }
    assert.ok(focused, "Tab never reached the round button");
    const button = (name) => page.getByRole("button", { name, exact: true });
    assert.equal(await button("点击连接").evaluate((b) => b === document.activeElement), true);

    await page.keyboard.press("Enter");
    await button("连接中").waitFor();
    shell.finish();
    await button("已连接，点击断开").waitFor();
    await page.keyboard.press("Space");
    await button("断开中").waitFor();
    shell.finish();
    await button("点击连接").waitFor();

    await page.keyboard.press("Enter");
    await button("连接中").waitFor();
    shell.finish();
    await button("已连接，点击断开").waitFor();
    shell.fail("Address already in use (os error 98)");
    await toast("连接失败：Address already in use (os error 98)").waitFor();
    await button("点击连接").waitFor();
    const road = shell.commands().filter((c) => c === "start_vpn" || c === "stop_vpn");
    assert.deepEqual(road.slice(-3), ["start_vpn", "stop_vpn", "start_vpn"]);
  });

  it("chooses a node with the keyboard", async () => {
    await page.locator(".node-button").focus();
    await page.keyboard.press("Enter");
    const names = page.locator(".node-list .node-name");
    await names.nth(2).waitFor();
    await names.nth(0).focus();
    await page.keyboard.press("Enter");
    await page.locator(".node-list .el-table__body tr").nth(0).getByText("已选择").waitFor();
    assert.equal(await names.nth(0).getAttribute("aria-pressed"), "true");
    await page.getByRole("button", { name: "取消" }).click();
    await page.locator(".node-list").waitFor({ state: "detached" });
  });

  it("ellipsizes a long node name inside its button", async () => {
    await page.locator(".node-button").click();
    const rows = page.locator(".node-list .el-table__body tr");
    await rows.nth(2).waitFor();
    await rows.nth(2).click();
    await page.getByRole("button", { name: "确定" }).click();
    await toast("节点选择成功").last().waitFor();
    await page.locator(".node-list").waitFor({ state: "detached" });
    const fit = await page.evaluate(() => {
      const button = document.querySelector(".node-button");
      const label = button.querySelector("span");
      return {
        text: label.textContent.trim(),
        buttonWidth: button.getBoundingClientRect().width,
        buttonRight: button.getBoundingClientRect().right,
        labelRight: label.getBoundingClientRect().right,
        cut: label.scrollWidth > label.clientWidth,
        overflow: getComputedStyle(label).textOverflow,
      };
    });
    assert.equal(fit.text, LONG_NAME);
    assert.equal(fit.buttonWidth, 180);
    assert.ok(fit.labelRight <= fit.buttonRight, JSON.stringify(fit));
    assert.ok(fit.cut, JSON.stringify(fit));
    assert.equal(fit.overflow, "ellipsis");
    await screenshot("long-node-name.png");
  });

  it("shows the account name the service reports", async () => {
    await page.getByRole("menuitem", { name: "我的账号" }).click();
    await toast("获取成功").last().waitFor();
    await page.locator(".account-name", { hasText: "demo" }).waitFor();
    const [member] = service.calls("memberinfo");
    const session = JSON.parse(await page.evaluate(() => sessionStorage.getItem("user-info-vpnclient")));
    assert.deepEqual(member.json, { id: "10001", token: session.refreshToken });
    await screenshot("account.png");
  });

  it("frames the service's about page with id and token, sending no referrer", async () => {
    await page.getByRole("menuitem", { name: "关于我们" }).click();
    await page.frameLocator("iframe.about-frame").locator("#member", { hasText: "会员编号 10001" }).waitFor();
    const about = service.requests.find((r) => r.path === "/vip/guanyuwomen");
    assert.deepEqual(about.query.map(([k]) => k), ["id", "token"]);
    assert.equal(about.query[0][1], "10001");
    assert.equal(about.headers.referer, undefined);
    await screenshot("about.png");
  });

  it("logs out to the log-in page, leaving the connection alone, all inside the content-security policy", async () => {
    await page.getByRole("menuitem", { name: "节点连接" }).click();
    await page.locator(".vpn-circle").click();
    shell.finish();
    await page.locator(".vpn-circle h1", { hasText: "已连接" }).waitFor();
    const sent = shell.commands().length;
    await page.locator(".navbar-user").click();
    await page.getByText("退出系统").click();
    await page.getByPlaceholder("账号").waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.length), 0);
    assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
    assert.deepEqual(shell.commands().slice(sent).filter((c) => c !== "get_state"), ["close_splashscreen"]);
    assert.equal(shell.state, "Connected");
  });
});
