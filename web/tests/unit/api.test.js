import { describe, expect, it } from "vitest";
import { installFakeShell } from "../support/fake-shell";
import { stubSettings } from "../support/app";

async function api() {
  stubSettings();
  const { loadServerConfig } = await import("@/config");
  await loadServerConfig();
  return { ...(await import("@/api/service")), ...(await import("@/api/http")) };
}

describe("service API client", () => {
  it("builds addresses under /Brisvel4/ of the configured origin and sends POST bodies as JSON", async () => {
    const shell = installFakeShell();
    shell.httpHandler = () => ({ status: 200, headers: {}, body: '{"status":200,"msg":"ok","content":{"mobile":"m"}}' });
    const { getMemberInfo, getAsyncJieDian, registerApi } = await api();

    const reply = await getMemberInfo({ id: "7", token: "t" });
    await getAsyncJieDian();
    await registerApi({ username: "u", password: "d" });

    expect(reply.data).toEqual({ status: 200, msg: "ok", content: { mobile: "m" } });
    expect(shell.requests).toEqual([
      { method: "POST", url: "https://127.0.0.1:9/Brisvel4/memberinfo", headers: { "Content-Type": "application/json" }, body: '{"id":"7","token":"t"}' },
      { method: "GET", url: "https://127.0.0.1:9/Brisvel4/jiedian_liebiao", headers: {}, body: null },
      { method: "POST", url: "https://127.0.0.1:9/Brisvel4/register", headers: { "Content-Type": "application/json" }, body: '{"username":"u","password":"d"}' },
    ]);
  });

  it.each([
    ["an empty successful body", 200, "", { resolves: {} }],
    ["a 204 with no body", 204, "", { resolves: {} }],
    ["a successful body that is not JSON", 200, "<html>", { rejects: /^reply is not JSON: / }],
    ["an unsuccessful reply, kept as text", 500, "<html>oops</html>", { resolves: "<html>oops</html>" }],
    ["an unsuccessful JSON reply, still text", 404, '{"status":200}', { resolves: '{"status":200}' }],
  ])("%s", async (_, status, body, expected) => {
    const shell = installFakeShell();
    shell.httpHandler = () => ({ status, headers: {}, body });
    const { getAsyncJieDian, isOk } = await api();
    if (expected.rejects) {
      await expect(getAsyncJieDian()).rejects.toMatch(expected.rejects);
    } else {
      const reply = await getAsyncJieDian();
      expect(reply.data).toEqual(expected.resolves);
      expect(reply.status).toBe(status);
      expect(isOk(reply.data)).toBe(false);
    }
  });

  it("passes the shell's rejection through, and shows it as JSON text", async () => {
    const shell = installFakeShell();
    shell.httpHandler = () => {
      throw "tcp connect error: Connection refused";
    };
    const { getAsyncJieDian, errorText } = await api();
    const err = await getAsyncJieDian().catch((e) => e);
    expect(err).toBe("tcp connect error: Connection refused");
    expect(errorText(err)).toBe('"tcp connect error: Connection refused"');
  });

  it("rejects every request when the page runs outside the shell", async () => {
    const { getAsyncJieDian } = await api();
    await expect(getAsyncJieDian()).rejects.toBe("shell bridge unavailable");
  });

  it.each([
    [{ status: 200 }, true],
    [{ status: "200" }, true],
    [{ status: 201 }, false],
    [{ status: "ok" }, false],
    [{}, false],
    ["200", false],
    [null, false],
  ])("isOk(%j) is %s", async (data, ok) => {
    const { isOk } = await api();
    expect(isOk(data)).toBe(ok);
  });
});

describe("password digest", () => {
  it.each([
    ["123456", "e10adc3949ba59abbe56e057f20f883e"],
    ["abc123", "e99a18c428cb38d5f260853678922e03"],
    ["Ab1", "c99f1621ddb8d08a4cac6ee4b6989349"],
  ])("%s → %s", async (password, digest) => {
    const { passwordDigest } = await import("@/utils/digest");
    expect(passwordDigest(password)).toBe(digest);
  });
});
