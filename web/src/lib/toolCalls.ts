// The tool calls of a member as the conversation shows them: one record per
// call, from a live "tool_call" event or its stored row. Pure, tested without
// a browser.

import type { RoomEvent, StoredMessage } from "./types";

export interface ToolCallRun {
  tool: string;
  /** A skill's bash command. */
  command?: string;
  /** An MCP tool's arguments (JSON text). */
  arguments?: string;
  exitCode: number;
  /** Why it failed (an MCP error, a signal, a time limit). */
  error?: string;
  failed: boolean;
  durationMs: number;
  /** The output as the model got it. */
  output: string;
}

/** The call a "tool_call" event reports. */
export function toolCallOf(e: RoomEvent): ToolCallRun {
  return {
    tool: e.tool ?? "",
    command: e.command || undefined,
    arguments: e.arguments || undefined,
    exitCode: e.exit_code ?? 0,
    error: e.error || undefined,
    failed: !!e.failed,
    durationMs: e.duration_ms ?? 0,
    output: e.content ?? "",
  };
}

/** The event behind a stored "tool_call" row (its content is the event's JSON), or null when it does not parse. */
export function storedToolCall(row: StoredMessage): RoomEvent | null {
  try {
    const e = JSON.parse(row.content) as RoomEvent;
    if (!e || typeof e !== "object" || e.type !== "tool_call") return null;
    return { ...e, agent: row.agent, room_id: "" };
  } catch {
    return null;
  }
}

/** How the call ended: a skill's exit status ("退出码 0", "退出码 127") or why it failed; an MCP tool's error or "完成". */
export function toolCallStatus(r: ToolCallRun): string {
  const skill = r.arguments === undefined;
  if (skill && (r.exitCode !== 0 || !r.failed)) return "退出码 " + r.exitCode;
  if (r.failed) return "错误：" + (r.error ?? "");
  return "完成";
}

/** The first lines of an output, and whether more follow. */
export function outputPreview(output: string, lines = 3): { head: string; more: boolean } {
  const all = output.replace(/\n+$/, "").split("\n");
  return { head: all.slice(0, lines).join("\n"), more: all.length > lines };
}
