// A model's reasoning above its answer: dimmed and collapsed, opened on demand.
import type { ChatItem } from "../lib/fold";
import { reasoningLabel } from "../lib/reasoning";

export function Reasoning({ it }: { it: ChatItem }) {
  return (
    <details class={"reasoning" + (it.streaming ? " streaming" : "")} data-testid="reasoning" data-agent={it.agent}>
      <summary data-testid="reasoning-label">
        <b>{it.agent}</b> {reasoningLabel(it.streaming, it.durationMs)}
      </summary>
      <div class="reasoning-text">{it.content}</div>
    </details>
  );
}
