import { useEffect, useState } from "preact/hooks";
import type { WaitingCommand } from "../lib/types";

/**
 * A member's skill command waiting for the user (the room's approve_commands
 * setting): the member, the skill and the whole command; "运行" runs it,
 * "本次请求全部运行" runs it and every later command of this request, "拒绝"
 * sends the reason to the member as the command's result.
 */
export function CommandApprovalPanel({
  waiting,
  onRun,
  onRunAll,
  onRefuse,
}: {
  waiting: WaitingCommand;
  onRun: () => void;
  onRunAll: () => void;
  onRefuse: (reason: string) => void;
}) {
  const [reason, setReason] = useState("");
  useEffect(() => setReason(""), [waiting]);
  return (
    <div class="approval" data-testid="command-approval">
      <h4>
        @{waiting.agent} 想运行 <code>{waiting.tool}</code>
      </h4>
      <pre class="command" data-testid="command-text">
        {waiting.command}
      </pre>
      <div class="row">
        <button class="primary" onClick={onRun}>
          运行
        </button>
        <button onClick={onRunAll} title="这条命令和本次请求之后的所有命令都直接运行">
          本次请求全部运行
        </button>
        <input
          value={reason}
          placeholder="拒绝理由（发给成员）"
          aria-label="拒绝理由"
          onInput={(e) => setReason((e.target as HTMLInputElement).value)}
        />
        <button class="danger" onClick={() => onRefuse(reason)}>
          拒绝
        </button>
      </div>
    </div>
  );
}

/** The server's warning that skill commands run unconfined (from the room list). */
export function SandboxWarning({ text }: { text?: string }) {
  if (!text) return null;
  return (
    <div class="banner" data-testid="sandbox-warning">
      注意：技能命令未受限制运行（{text}）。
    </div>
  );
}

/** The room's approve_commands switch, saved at once. */
export function CommandApprovalSetting({ on, onChange }: { on: boolean; onChange: (on: boolean) => void }) {
  return (
    <label class="check" data-testid="approve-commands">
      <input type="checkbox" checked={on} onChange={(e) => onChange((e.target as HTMLInputElement).checked)} />
      每条技能命令运行前先征求我的同意
    </label>
  );
}
