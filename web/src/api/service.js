import { serviceOrigin } from "@/config";
import { request } from "./http";

export function baseUrlApi(name) {
  return `${serviceOrigin()}/Brisvel4/${name}`;
}

// Passwords are the lower-case hex MD5 digest of what was typed; callers pass the digest only.
export const getLogin = (data) => request("POST", baseUrlApi("login"), data);
export const registerApi = (data) => request("POST", baseUrlApi("register"), data);
export const getAsyncJieDian = () => request("GET", baseUrlApi("jiedian_liebiao"));
// The member request proves the user by its body (id and token from the log-in); no header.
export const getMemberInfo = (data) => request("POST", baseUrlApi("memberinfo"), data);
