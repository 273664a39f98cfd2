import { createRouter, createWebHashHistory } from "vue-router";
import { getAsyncRoutes } from "@/api/routes";
import { getConfig } from "@/config";
import { usePermissionStoreHook } from "@/store/permission";
import { sessionKey } from "@/utils/auth";
import { storageSession } from "@/utils/storage";
import { asyncComponents, constantRoutes, Layout } from "./routes";

export const router = createRouter({
  history: createWebHashHistory(),
  routes: constantRoutes,
  scrollBehavior: () => ({ top: 0 }),
});

// Route groups from the answer of "/getAsyncRoutes", with their components attached.
function toRouteRecords(groups) {
  return groups.map((group) => ({
    ...group,
    name: group.name ?? group.path,
    component: Layout,
    children: (group.children ?? []).map((child) => ({ ...child, component: asyncComponents[child.path] })),
  }));
}

export async function initRouter() {
  const { data } = await getAsyncRoutes();
  const records = toRouteRecords(data ?? []);
  for (const record of records) {
    if (!router.hasRoute(record.name)) router.addRoute(record);
  }
  usePermissionStoreHook().handleWholeMenus(records);
  return router;
}

// Drops the routes added after log-in, so the next log-in starts from the fixed set.
export function resetRouter() {
  const permission = usePermissionStoreHook();
  for (const record of permission.asyncRoutes) {
    if (router.hasRoute(record.name)) router.removeRoute(record.name);
  }
  permission.clearAllCachePage();
}

// The first page of the menu: where a fresh log-in lands.
export function getTopMenuPath() {
  const first = usePermissionStoreHook().wholeMenus[0];
  return first?.children?.[0]?.path ?? first?.path ?? "/";
}

function hasOneOf(required, owned) {
  return required.some((role) => owned?.includes(role));
}

router.beforeEach(async (to, from) => {
  if (to.meta?.title) document.title = `${to.meta.title} | ${getConfig().Title}`;

  const userInfo = storageSession.get(sessionKey);
  if (!userInfo) return to.path === "/login" ? true : { path: "/login" };

  if (to.meta?.roles && !hasOneOf(to.meta.roles, userInfo.roles)) return { path: "/error/403" };

  const permission = usePermissionStoreHook();
  if (!permission.loaded) {
    await initRouter();
    // Routes added only now did not match yet (the address fell to 404): ask again for what was asked.
    const asked = to.redirectedFrom ?? to;
    return { path: asked.path, query: asked.query, hash: asked.hash, replace: true };
  }

  // Logged in: the log-in page is not a place to go back to from inside the app.
  if (to.path === "/login" && from.name) return false;
  return true;
});
