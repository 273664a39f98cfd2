import { createPinia, setActivePinia } from "pinia";

export const pinia = createPinia();
// Active from the start, so the router's first navigation can use the stores before mount.
setActivePinia(pinia);
