import Cookies from "js-cookie";
import { useUserStoreHook } from "@/store/user";
import { storageSession } from "./storage";

export const TokenKey = "authorized-token-vpnclient";
export const sessionKey = "user-info-vpnclient";

// The cookie carries what requests need; the session record adds what the page shows. Both end
// with the application: the cookie has no expiry date and session storage dies with the window.
export function setToken(data) {
  const { uid, accessToken, refreshToken, expires, username, roles } = data;
  Cookies.set(TokenKey, JSON.stringify({ uid, accessToken, expires }));
  storageSession.set(sessionKey, { refreshToken, expires, uid, username, roles });
  const user = useUserStoreHook();
  user.SET_USERNAME(username);
  user.SET_ROLES(roles);
}

export function getToken() {
  const text = Cookies.get(TokenKey);
  if (text) {
    try {
      return JSON.parse(text);
    } catch {
      // a damaged cookie falls back to the session record
    }
  }
  return storageSession.get(sessionKey);
}

export function removeToken() {
  Cookies.remove(TokenKey);
  storageSession.clear();
}
