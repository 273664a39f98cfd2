import { storageLocal } from "./storage";

export function layoutKey(config) {
  return `${config.ResponsiveStorageNameSpace}layout`;
}

export function configureKey(config) {
  return `${config.ResponsiveStorageNameSpace}configure`;
}

// Fills the layout and display records from the settings file where they are not stored yet; a
// stored record (the user's own choice, e.g. dark mode) is kept.
export function injectResponsiveStorage(config) {
  if (!storageLocal.get(layoutKey(config))) {
    storageLocal.set(layoutKey(config), {
      layout: config.Layout,
      theme: config.Theme,
      darkMode: config.DarkMode,
      sidebarStatus: config.SidebarStatus,
      epThemeColor: config.EpThemeColor,
    });
  }
  if (!storageLocal.get(configureKey(config))) {
    storageLocal.set(configureKey(config), {
      grey: config.Grey,
      weak: config.Weak,
      hideTabs: config.HideTabs,
      showLogo: config.ShowLogo,
      showModel: config.ShowModel,
      multiTagsCache: config.MultiTagsCache,
    });
  }
}
