import { onMounted, ref } from "vue";
import { errorText, isOk } from "@/api/http";
import { getAsyncJieDian } from "@/api/service";
import { message } from "@/utils/message";
import { toNode } from "../node";

export function useForm(props) {
  const selection = ref(toNode(props.selected));
  const dataList = ref([]);

  const columns = [
    { label: "节点名称", prop: "shuoming", slot: "name" },
    { label: "延迟", prop: "ping", width: 100 },
    { label: "操作", slot: "operation", width: 100, fixed: "right" },
  ];

  async function onSearch() {
    try {
      const { data } = await getAsyncJieDian();
      if (isOk(data)) {
        dataList.value = Array.isArray(data.content) ? data.content.map(toNode) : [];
        message(data.msg, "success");
      } else {
        message(data?.msg, "error");
      }
    } catch (e) {
      message(errorText(e), "error");
    }
  }

  const isSelected = (row) => row.id !== "" && row.id === selection.value.id;

  function rowStyle({ row }) {
    return isSelected(row) ? { cursor: "pointer", background: "#f5f7fa" } : { cursor: "pointer" };
  }

  function onRowClick(row) {
    selection.value = { ...row };
  }

  onMounted(onSearch);

  return { selection, dataList, columns, onSearch, rowStyle, onRowClick, isSelected };
}
