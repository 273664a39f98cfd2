import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath, URL } from "node:url";
import { defineConfig } from "vite";
import vue from "@vitejs/plugin-vue";

// Lets a test build point the embedded settings at another service (for example the fake one)
// without editing the checked-in file.
function serviceOriginOverride() {
  let outDir = "dist";
  return {
    name: "vintrel-service-origin",
    apply: "build",
    configResolved(config) {
      outDir = config.build.outDir;
    },
    writeBundle() {
      const origin = process.env.VINTREL_SERVICE_ORIGIN;
      if (!origin) return;
      const parsed = new URL(origin);
      if (!/^https?:$/.test(parsed.protocol) || parsed.origin !== origin) {
        throw new Error(`VINTREL_SERVICE_ORIGIN must be a bare origin such as https://127.0.0.1:8443, got ${origin}`);
      }
      const file = join(outDir, "serverConfig.json");
      const settings = JSON.parse(readFileSync(file, "utf8"));
      settings.serviceOrigin = origin;
      writeFileSync(file, JSON.stringify(settings, null, 2) + "\n");
    },
  };
}

export default defineConfig({
  base: "./",
  plugins: [vue(), serviceOriginOverride()],
  resolve: { alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) } },
  // Images stay files: the page's content-security policy allows no data: URLs.
  build: { assetsInlineLimit: 0 },
  test: {
    environment: "happy-dom",
    include: ["tests/unit/**/*.test.js"],
    setupFiles: ["tests/support/setup.js"],
    testTimeout: 30000,
    // The component kit pre-bundled once (with the one Vue it shares with the app) instead of
    // re-evaluated module by module in every test; its form validator in its ESM form, as in the
    // browser build (the CommonJS one loses its default export).
    deps: { optimizer: { client: { enabled: true, include: ["vue", "element-plus"] } } },
    alias: { "async-validator": fileURLToPath(new URL("./node_modules/async-validator/dist-web/index.js", import.meta.url)) },
    // The test page loads nothing by itself: frames and files stay empty, so no test reaches a network.
    environmentOptions: {
      happyDOM: {
        settings: { disableIframePageLoading: true, disableJavaScriptFileLoading: true, disableCSSFileLoading: true },
      },
    },
  },
});
