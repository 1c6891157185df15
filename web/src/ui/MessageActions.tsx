// The actions of a stored message: branch a new room from it, and (on a
// user's message) the request's timeline.
import { createContext } from "preact";
import { useContext } from "preact/hooks";
import { insight } from "../lib/insight";
import { attempt } from "../lib/notify";

export interface MessageActionsValue {
  roomId: string;
  onForked: (newRoom: string) => void;
  onTimeline: (group: number) => void;
}

export const MessageActionsContext = createContext<MessageActionsValue | null>(null);

/**
 * `onEdit` (the user's message: edit it and send it as a new request) and
 * `onRegenerate` (the room's last answer: its request sent again) work on
 * live messages too; the others need the stored row.
 */
export function MessageActions({
  id,
  role,
  onEdit,
  onRegenerate,
}: {
  id?: number;
  role: string;
  onEdit?: () => void;
  onRegenerate?: () => void;
}) {
  const ctx = useContext(MessageActionsContext);
  const live = (onEdit || onRegenerate) && (
    <>
      {onEdit && (
        <button type="button" class="link" data-testid="edit-button" onClick={onEdit} title="改写这条消息，作为新请求发送">
          改写
        </button>
      )}
      {onRegenerate && (
        <button
          type="button"
          class="link"
          data-testid="regenerate-button"
          onClick={onRegenerate}
          title="把上一条消息再发一次，重新生成回答"
        >
          重新生成
        </button>
      )}
    </>
  );
  if (!ctx || !id) return live ? <span class="msg-actions">{live}</span> : null;
  const fork = async () => {
    const name = prompt("新房间的名称（从这条消息分支，之后的对话与文档不带过去）", ctx.roomId + "-分支");
    if (!name) return;
    const r = await attempt(insight.fork(ctx.roomId, id, name.trim()), `已创建分支房间 ${name.trim()}`);
    if (r) ctx.onForked(r.id);
  };
  return (
    <span class="msg-actions">
      {live}
      {role === "user" && (
        <button type="button" class="link" data-testid="timeline-button" onClick={() => ctx.onTimeline(id)} title="这次请求的运行记录">
          运行记录
        </button>
      )}
      <button type="button" class="link" data-testid="fork-button" onClick={fork} title="以这条消息为止的对话和文档新建一个房间">
        从这里分支
      </button>
    </span>
  );
}
