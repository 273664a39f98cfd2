import "element-plus/dist/index.css";
import "element-plus/theme-chalk/dark/css-vars.css";
import "./style/index.css";
import { startApp } from "./startup";

// Without its settings file the app does not start: the page keeps its loading animation.
startApp("#app").catch(() => {});
