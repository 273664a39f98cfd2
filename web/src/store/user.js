import { defineStore } from "pinia";
import { getLogin } from "@/api/service";
import { errorText, isOk } from "@/api/http";
import { removeToken, sessionKey, setToken } from "@/utils/auth";
import { storageSession } from "@/utils/storage";
import { resetRouter, router } from "@/router";
import { pinia } from "./index";

// The log-in lasts for this run of the application; the record's own date is only informative.
const LOGIN_EXPIRES = new Date(2099, 9, 30, 0, 0, 0).getTime();

export const useUserStore = defineStore("vpn-user", {
  state: () => ({
    username: storageSession.get(sessionKey)?.username ?? "",
    roles: storageSession.get(sessionKey)?.roles ?? [],
    // 0 the log-in form, 1 the registration form
    currentPage: 0,
  }),
  actions: {
    SET_USERNAME(username) {
      this.username = username;
    },
    SET_ROLES(roles) {
      this.roles = roles;
    },
    SET_CURRENTPAGE(value) {
      this.currentPage = value;
    },
    // `digest` is the MD5 digest of the typed password; the password itself never leaves the form.
    async loginByUsername(username, digest) {
      let reply;
      try {
        reply = await getLogin({ username, password: digest });
      } catch (e) {
        throw { success: false, errMsg: errorText(e) };
      }
      const { data } = reply;
      if (!isOk(data)) throw { success: false, errMsg: data?.msg };
      const content = data.content ?? {};
      setToken({
        uid: content.id,
        username,
        roles: ["admin"],
        accessToken: content.token,
        refreshToken: content.token,
        expires: LOGIN_EXPIRES,
      });
      return { success: true };
    },
    // Ends the log-in only: a running connection keeps running.
    async logOut() {
      this.username = "";
      this.roles = [];
      removeToken();
      resetRouter();
      await router.push("/login");
    },
  },
});

export function useUserStoreHook() {
  return useUserStore(pinia);
}
