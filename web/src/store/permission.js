import { defineStore } from "pinia";
import { constantMenus } from "@/router/routes";
import { pinia } from "./index";

// The menu: the fixed entry "节点连接" plus the groups added after log-in, ordered by rank (equal
// ranks keep their order).
export const usePermissionStore = defineStore("vpn-permission", {
  state: () => ({ loaded: false, asyncRoutes: [] }),
  getters: {
    wholeMenus(state) {
      return [...constantMenus, ...state.asyncRoutes].sort((a, b) => (a.meta?.rank ?? 0) - (b.meta?.rank ?? 0));
    },
  },
  actions: {
    handleWholeMenus(routes) {
      this.asyncRoutes = routes;
      this.loaded = true;
    },
    clearAllCachePage() {
      this.asyncRoutes = [];
      this.loaded = false;
    },
  },
});

export function usePermissionStoreHook() {
  return usePermissionStore(pinia);
}
