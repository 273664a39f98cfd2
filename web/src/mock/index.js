// Requests that the page answers itself, with no network traffic: the menu routes that appear after
// log-in.
const ADMIN = ["admin"];

const table = {
  "GET /getAsyncRoutes": () => ({
    success: true,
    data: [
      {
        path: "/account",
        redirect: "/account/index",
        meta: { title: "我的账号", icon: "User", rank: 10 },
        children: [{ path: "/account/index", name: "AccountPage", meta: { title: "我的账号", roles: ADMIN } }],
      },
      {
        path: "/about",
        redirect: "/about/index",
        meta: { title: "关于我们", icon: "InfoFilled", rank: 10 },
        children: [{ path: "/about/index", name: "AboutPage", meta: { title: "关于我们", roles: ADMIN } }],
      },
    ],
  }),
};

export function localRequest(method, url) {
  const answer = table[`${method.toUpperCase()} ${url}`];
  return answer ? Promise.resolve(structuredClone(answer())) : Promise.reject(`no local answer for ${method} ${url}`);
}
