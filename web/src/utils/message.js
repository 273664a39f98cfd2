import { ElMessage } from "element-plus";

// The one toast of the app: two seconds, 20 px from the top, no close button, never merged with an
// equal message (two failures in a row show twice).
export function message(text, type = "info") {
  return ElMessage({
    message: text == null ? "" : String(text),
    type,
    duration: 2000,
    offset: 20,
    showClose: false,
    center: false,
    grouping: false,
  });
}
