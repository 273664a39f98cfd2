import { ref } from "vue";

// The open dialogs, bottom first. Each entry is the options it was opened with; a footer button's
// handler gets { dialog: { options, index }, button } so it can close its own dialog.
export const dialogStore = ref([]);

export function addDialog(options) {
  dialogStore.value.push({ ...options, visible: true });
}

// Hides the dialog at once; its entry is dropped when the close animation has finished.
export function closeDialog(_options, index) {
  const entry = dialogStore.value[index];
  if (entry) entry.visible = false;
}

export function removeClosed(index) {
  dialogStore.value.splice(index, 1);
}
