// A member's tool-use run in the conversation: the tools it called and, for
// every call that ended, its command or arguments, how it ended, how long it
// took and its output (the first lines, the rest on demand). A failed call is
// marked failed.
import { useState } from "preact/hooks";
import type { ChatItem } from "../lib/fold";
import { durationText } from "../lib/time";
import { outputPreview, toolCallStatus, type ToolCallRun } from "../lib/toolCalls";
import { Wrench } from "./icons";

export function ToolUse({ it }: { it: ChatItem }) {
  return (
    <div class="tool-use" data-key={it.key}>
      <div class="tool-row" data-testid="tool-use">
        <span class="tool-icon">
          <Wrench size={14} />
        </span>
        <b>{it.agent}</b>
        <span> {it.calls && it.calls.length ? "调用 " + it.calls.join(", ") : "使用工具"}</span>
        {it.streaming && <span class="muted"> · {it.content === "thinking" ? "处理结果中" : "运行中"}…</span>}
        {it.streaming && it.progress && (
          <span class="muted" data-testid="tool-progress">
            {" "}
            · 进度 {it.progress}
          </span>
        )}
      </div>
      {(it.runs ?? []).map((r, i) => (
        <ToolCall key={i} run={r} />
      ))}
    </div>
  );
}

function ToolCall({ run }: { run: ToolCallRun }) {
  const [open, setOpen] = useState(false);
  const { head, more } = outputPreview(run.output);
  const what = run.command ?? run.arguments ?? "";
  return (
    <div
      class={"tool-call" + (run.failed ? " failed" : "")}
      data-testid="tool-call"
      data-tool={run.tool}
      data-failed={run.failed ? "true" : "false"}
    >
      <div class="tool-call-head">
        <code class="tool-call-name">{run.tool}</code>
        {run.failed && (
          <span class="pill tool-call-failed" data-testid="tool-call-failed">
            失败
          </span>
        )}
        <span class="muted small" data-testid="tool-call-status">
          {toolCallStatus(run)}
        </span>
        <span class="muted small">· {durationText(run.durationMs)}</span>
      </div>
      {what && (
        <pre class="tool-call-command" data-testid="tool-call-command">
          {what}
        </pre>
      )}
      {run.output && (
        <pre class="tool-call-output" data-testid="tool-call-output">
          {open ? run.output : head}
        </pre>
      )}
      {more && (
        <button type="button" class="more" onClick={() => setOpen(!open)} data-testid="tool-call-more">
          {open ? "收起输出" : "显示全部输出"}
        </button>
      )}
    </div>
  );
}
