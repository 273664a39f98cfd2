import { createApp } from "vue";
import App from "./App.vue";
import { loadServerConfig } from "./config";
import { router } from "./router";
import { pinia } from "./store";
import { injectResponsiveStorage } from "./utils/responsive";

// Reads the settings file, then installs the router, the stored settings and the stores and mounts
// the app. Rejects, mounting nothing, when the settings file cannot be had.
export async function startApp(mountPoint) {
  const config = await loadServerConfig();
  const app = createApp(App);
  app.use(router);
  injectResponsiveStorage(config);
  app.use(pinia);
  app.mount(mountPoint);
  return { app, router };
}
