// The settings file "serverConfig.json", merged over these built-in values of the same keys.
const defaults = Object.freeze({
  Version: "4.1.0",
  Title: "Quennvale加速器",
  FixedHeader: true,
  HiddenSideBar: false,
  MultiTagsCache: false,
  KeepAlive: true,
  Layout: "vertical",
  Theme: "default",
  DarkMode: false,
  Grey: false,
  Weak: false,
  HideTabs: true,
  SidebarStatus: true,
  EpThemeColor: "#409EFF",
  ShowLogo: true,
  ShowModel: "smart",
  MenuArrowIconNoTransition: true,
  CachingAsyncRoutes: false,
  TooltipEffect: "light",
  ResponsiveStorageNameSpace: "responsive-",
  // The service's web address (scheme and host): API calls and the about page's frame.
  serviceOrigin: "https://www.quennvale.example",
});

let config = { ...defaults };

export function getConfig() {
  return config;
}

// Rejects when the file cannot be fetched or read; the caller then does not start the app.
export async function loadServerConfig() {
  const res = await fetch(`${import.meta.env.BASE_URL}serverConfig.json`, { cache: "no-store" });
  if (!res.ok) throw new Error(`serverConfig.json: HTTP ${res.status}`);
  const settings = await res.json();
  config = { ...defaults, ...settings };
  return config;
}

export function serviceOrigin() {
  return config.serviceOrigin;
}
