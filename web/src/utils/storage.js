// JSON records in the page's local and session storage; an unreadable record counts as absent.
function store(area) {
  return {
    get(key) {
      const text = area().getItem(key);
      if (text === null) return null;
      try {
        return JSON.parse(text);
      } catch {
        return null;
      }
    },
    set(key, value) {
      area().setItem(key, JSON.stringify(value));
    },
    remove(key) {
      area().removeItem(key);
    },
    clear() {
      area().clear();
    },
  };
}

export const storageLocal = store(() => window.localStorage);
export const storageSession = store(() => window.sessionStorage);
