// A node of the service's list, every field a text (a missing one is empty).
export const NODE_FIELDS = ["id", "ping", "zhanghao", "mima", "jiedian", "shuoming", "shoufei", "is_shoufei"];

export function toNode(raw) {
  const node = {};
  for (const field of NODE_FIELDS) {
    const value = raw?.[field];
    node[field] = value == null ? "" : String(value);
  }
  return node;
}

export const emptyNode = () => toNode({});

// The remembered choice keeps no password: it is taken from the freshly loaded list when needed.
export const SELECTED_KEY = "selectVpnConfig";

export function withoutPassword(node) {
  const { mima: _mima, ...rest } = node;
  return rest;
}

// The engine's proxy line for a node: trojan over TLS to port 443, the host doubling as server name.
export function proxyLine(node) {
  return "trojan, " + node.jiedian + ", 443 , password=" + node.mima + ", sni=" + node.jiedian;
}
