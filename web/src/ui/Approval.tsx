import { useEffect, useState } from "preact/hooks";
import type { ProposedTask } from "../lib/types";

/**
 * The master's assignments waiting for the user: each task can be kept or
 * dropped and its text edited; "批准" sends the kept tasks as they stand,
 * "驳回" sends the comment back to the master.
 */
export function ApprovalPanel({
  tasks,
  onApprove,
  onReject,
}: {
  tasks: ProposedTask[];
  onApprove: (approved: ProposedTask[]) => void;
  onReject: (comment: string) => void;
}) {
  const [rows, setRows] = useState(() => tasks.map((t) => ({ ...t, keep: true })));
  const [comment, setComment] = useState("");
  useEffect(() => setRows(tasks.map((t) => ({ ...t, keep: true }))), [tasks]);
  const kept = rows.filter((r) => r.keep);
  return (
    <div class="approval" data-testid="approval">
      <h4>待批准的任务分配</h4>
      <ul>
        {rows.map((r, i) => (
          <li key={r.to} data-testid="approval-task" data-member={r.to}>
            <label>
              <input
                type="checkbox"
                checked={r.keep}
                aria-label={`批准 @${r.to}`}
                onChange={(e) => setRows(rows.map((x, j) => (j === i ? { ...x, keep: (e.target as HTMLInputElement).checked } : x)))}
              />
              <b>@{r.to}</b>
            </label>
            <textarea
              rows={2}
              value={r.task}
              aria-label={`@${r.to} 的任务`}
              onInput={(e) => setRows(rows.map((x, j) => (j === i ? { ...x, task: (e.target as HTMLTextAreaElement).value } : x)))}
            />
          </li>
        ))}
      </ul>
      <div class="row">
        <button class="primary" onClick={() => onApprove(kept.map(({ to, task }) => ({ to, task })))}>
          {kept.length === rows.length ? "全部批准" : `批准所选 (${kept.length})`}
        </button>
        <input
          value={comment}
          placeholder="驳回意见（发给主管）"
          aria-label="驳回意见"
          onInput={(e) => setComment((e.target as HTMLInputElement).value)}
        />
        <button class="danger" onClick={() => onReject(comment)}>
          驳回
        </button>
      </div>
    </div>
  );
}

/** The room's token limit and approval switch (room.md, over REST). */
export function RoomSettingsForm({
  budget,
  approve,
  onSave,
}: {
  budget: number;
  approve: boolean;
  onSave: (budget: number, approve: boolean) => void;
}) {
  const [b, setB] = useState(String(budget || ""));
  const [a, setA] = useState(approve);
  useEffect(() => {
    setB(String(budget || ""));
    setA(approve);
  }, [budget, approve]);
  const value = b.trim() === "" ? 0 : Number(b);
  const valid = Number.isInteger(value) && value >= 0;
  return (
    <div class="room-settings" data-testid="room-settings">
      <div class="row">
        <label>
          每次请求 token 上限
          <input
            type="number"
            min="0"
            step="1"
            value={b}
            placeholder="不限"
            aria-label="token 上限"
            onInput={(e) => setB((e.target as HTMLInputElement).value)}
          />
        </label>
      </div>
      <div class="row">
        <label>
          <input
            type="checkbox"
            checked={a}
            aria-label="成员开工前需要批准"
            onChange={(e) => setA((e.target as HTMLInputElement).checked)}
          />
          成员开工前需要批准
        </label>
      </div>
      <div class="row">
        <button disabled={!valid} onClick={() => onSave(value, a)}>
          保存设置
        </button>
      </div>
    </div>
  );
}
