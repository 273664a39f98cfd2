// Routes known before log-in. The menu groups "我的账号" and "关于我们" are added by initRouter.
const Layout = () => import("@/layout/index.vue");

export const constantRoutes = [
  {
    path: "/",
    name: "Home",
    component: Layout,
    redirect: "/welcome",
    meta: { title: "节点连接", icon: "Connection", rank: 0 },
    children: [
      {
        path: "/welcome",
        name: "Welcome",
        component: () => import("@/views/welcome/index.vue"),
        meta: { title: "节点连接" },
      },
    ],
  },
  {
    path: "/login",
    name: "Login",
    component: () => import("@/views/login/index.vue"),
    meta: { title: "登录", showLink: false },
  },
  {
    path: "/redirect",
    component: Layout,
    meta: { title: "加载中...", showLink: false },
    children: [
      {
        path: "/redirect/:path(.*)",
        name: "Redirect",
        component: () => import("@/views/redirect.vue"),
        meta: { title: "加载中..." },
      },
    ],
  },
  {
    path: "/error",
    component: Layout,
    redirect: "/error/403",
    meta: { title: "异常页面", showLink: false },
    children: [
      { path: "/error/403", name: "403", component: () => import("@/views/error/403.vue"), meta: { title: "403" } },
      { path: "/error/404", name: "404", component: () => import("@/views/error/404.vue"), meta: { title: "404" } },
      { path: "/error/500", name: "500", component: () => import("@/views/error/500.vue"), meta: { title: "500" } },
    ],
  },
  { path: "/:pathMatch(.*)*", name: "NotFound", redirect: "/error/404" },
];

export const constantMenus = constantRoutes.filter((r) => r.meta && r.meta.showLink !== false && r.children);

// Page components of the routes that arrive after log-in, by path.
export const asyncComponents = {
  "/account/index": () => import("@/views/account/index.vue"),
  "/about/index": () => import("@/views/about/index.vue"),
};

export { Layout };
