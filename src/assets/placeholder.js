// Stands in for the front end until its build is embedded: shows the connection state and lets
// the shell close the splash window, as the real log-in page does.
(function () {
  const shell = window.__VINTREL__;
  if (!shell) return;
  const texts = { Connecting: "连接中", Connected: "已连接", Disconnecting: "断开中", Disconnected: "点击连接" };
  shell.listen("state-update", (state) => {
    document.getElementById("state").textContent = texts[state] || "点击连接";
  });
  shell.invoke("close_splashscreen").catch(() => {});
})();
