import { h, onBeforeUnmount, onMounted, ref } from "vue";
import { addDialog, closeDialog } from "@/components/ReDialog/dialog";
import { invoke, listen } from "@/shell/bridge";
import { message } from "@/utils/message";
import { storageLocal } from "@/utils/storage";
import NodeList from "./components/NodeList.vue";
import { emptyNode, proxyLine, SELECTED_KEY, toNode, withoutPassword } from "./node";

const STATE_TEXT = {
  Connecting: "连接中",
  Connected: "已连接",
  Disconnecting: "断开中",
  Disconnected: "点击连接",
};

export function stateText(state) {
  return STATE_TEXT[state] ?? "点击连接";
}

// The circle's accessible name: the state it shows, and what a press does where that is not
// already said.
export function stateLabel(state) {
  return state === "Connected" ? "已连接，点击断开" : stateText(state);
}

// The toast for an engine that ended unasked (the back end's "engine-error"), with its reason.
export function failureText(reason) {
  return reason ? `连接失败：${reason}` : "连接失败";
}

// The answers of these commands carry nothing: the state comes back as "state-update" events.
function send(cmd, args) {
  invoke(cmd, args).catch(() => {});
}

export function useWelcome() {
  const selectValue = ref(emptyNode());
  const connectionState = ref("");
  let timer;

  const unlisten = listen("state-update", (state) => {
    connectionState.value = state;
  });
  // A connect that failed comes back as "Disconnected"; this says why.
  const unlistenFailure = listen("engine-error", (reason) => message(failureText(reason), "error"));

  onMounted(() => {
    const stored = storageLocal.get(SELECTED_KEY);
    if (stored) selectValue.value = toNode(stored);
    timer = setTimeout(() => send("get_state"), 500);
  });

  onBeforeUnmount(() => {
    clearTimeout(timer);
    unlisten();
    unlistenFailure();
  });

  const startVpn = () => send("start_vpn");
  const stopVpn = () => send("stop_vpn");

  function switchVpn() {
    const stored = storageLocal.get(SELECTED_KEY);
    if (!stored || !stored.id) {
      message("请选择节点", "error");
      return;
    }
    if (connectionState.value === "Connecting") {
      message("连接中", "warning");
      return;
    }
    if (connectionState.value === "Disconnecting") {
      message("断开中", "warning");
      return;
    }
    if (connectionState.value === "Connected") stopVpn();
    else startVpn();
  }

  function confirmChoice(listRef, options, index) {
    const list = listRef.value;
    const selected = list?.getRef();
    if (!selected?.id) {
      message("请选择节点", "error");
      return;
    }
    // The password comes from the list as loaded now, never from what was remembered.
    const row = list.dataList.find((node) => node.id === selected.id);
    if (!row) {
      message("请选择节点", "error");
      return;
    }
    selectValue.value = row;
    storageLocal.set(SELECTED_KEY, withoutPassword(row));
    invoke("set_config", { config: proxyLine(row) }).then(
      () => {
        closeDialog(options, index);
        message("节点选择成功", "success");
      },
      // The file was not written: the dialog stays open for another try.
      () => {},
    );
  }

  function listDialog(current) {
    if (connectionState.value === "Connected") stopVpn();
    const listRef = ref();
    addDialog({
      fullscreen: true,
      draggable: true,
      showClose: false,
      closeOnClickModal: false,
      closeOnPressEscape: false,
      contentRenderer: () => h(NodeList, { ref: listRef, selected: { ...current } }),
      footerButtons: [
        { label: "取消", type: "info", btnClick: ({ dialog: { options, index } }) => closeDialog(options, index) },
        { label: "确定", type: "success", btnClick: ({ dialog: { options, index } }) => confirmChoice(listRef, options, index) },
      ],
    });
  }

  return { selectValue, connectionState, switchVpn, startVpn, stopVpn, listDialog };
}
