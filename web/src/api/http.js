import { http } from "@/shell/bridge";

// Sends one request through the shell and gives back { data, status, headers }. A successful reply
// (2xx) must be JSON, an empty body counting as {}; any other reply keeps its text, so callers see
// no `status` field and treat it as a failure. Every rejection is a text, like the bridge's own.
export async function request(method, url, body) {
  const withBody = body !== undefined;
  const reply = await http({
    method,
    url,
    headers: withBody ? { "Content-Type": "application/json" } : {},
    body: withBody ? JSON.stringify(body) : null,
  });
  const text = reply.body ?? "";
  let data = text;
  if (reply.status >= 200 && reply.status <= 299) {
    if (text === "") {
      data = {};
    } else {
      try {
        data = JSON.parse(text);
      } catch (e) {
        throw `reply is not JSON: ${e.message}`;
      }
    }
  }
  return { data, status: reply.status, headers: reply.headers ?? {} };
}

// The service's own result code says success; "200" as text counts the same as the number.
export function isOk(data) {
  return data != null && typeof data === "object" && data.status == 200;
}

// What the user sees for a request that got no usable reply.
export function errorText(err) {
  try {
    return JSON.stringify(err) ?? String(err);
  } catch {
    return String(err);
  }
}
