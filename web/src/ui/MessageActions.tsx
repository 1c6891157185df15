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

export function MessageActions({ id, role }: { id?: number; role: string }) {
  const ctx = useContext(MessageActionsContext);
  if (!ctx || !id) return null;
  const fork = async () => {
    const name = prompt("新房间的名称（从这条消息分支，之后的对话与文档不带过去）", ctx.roomId + "-分支");
    if (!name) return;
    const r = await attempt(insight.fork(ctx.roomId, id, name.trim()), `已创建分支房间 ${name.trim()}`);
    if (r) ctx.onForked(r.id);
  };
  return (
    <span class="msg-actions">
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
