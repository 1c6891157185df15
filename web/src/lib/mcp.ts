// How the skills page shows an MCP server: a state label and a line that says
// what is known of its tools. Pure, tested without a browser.

import type { McpServer } from "./types";

const STATE_LABELS: Record<string, [string, string]> = {
  stopped: ["未启动", "idle"],
  starting: ["启动中", "busy"],
  running: ["运行中", "ok"],
  failed: ["启动失败", "bad"],
  exited: ["已退出", "bad"],
};

/** The label of a server state and its badge class. */
export function mcpState(state: string): { label: string; tone: string } {
  const [label, tone] = STATE_LABELS[state] ?? [state || "未知", "idle"];
  return { label, tone };
}

/** What is known of the tools: none listed yet (the server starts when an agent first needs it), or their count. */
export function mcpToolsLine(s: Pick<McpServer, "listed" | "tools">): string {
  if (!s.listed) return "工具在首次使用时列出";
  return s.tools.length === 0 ? "没有工具" : `${s.tools.length} 个工具`;
}

/** The agents that ask for the server, or a dash. */
export function mcpAgentsLine(agents: string[] | null | undefined): string {
  return agents && agents.length ? agents.join(", ") : "—";
}

/** Why a failed server's tools are left out for now, or nothing when it is tried on next use. */
export function mcpRetryLine(retryInS: number | null | undefined): string {
  if (!retryInS || retryInS <= 0) return "";
  return `${retryInS} 秒后重试；在此之前其工具不提供给智能体`;
}

/** The limit of tools one model call is offered (skills first, then MCP tools). */
export const MAX_OFFERED_TOOLS = 128;

/** One line per agent whose last run left tools of the server out, or none. */
export function mcpLeftOutLines(leftOut: McpServer["left_out"]): string[] {
  return (leftOut ?? []).map(
    (l) => `${l.agent} 的上次运行未提供 ${l.tools.length} 个工具（每次调用最多 ${MAX_OFFERED_TOOLS} 个）：${l.tools.join(", ")}`,
  );
}
