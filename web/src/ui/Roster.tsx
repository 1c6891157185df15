// A room's agents in sight: each one's provider and model, whether its key
// is set, its tokens (stored usage) and their cost, and a control to change
// its model (written to its AGENT.md; the room takes it after the running
// request).
import { useState } from "preact/hooks";
import { api } from "../lib/api";
import { agentsCost, costOf, formatMoney, priceOf } from "../lib/cost";
import { done } from "../lib/notify";
import type { PriceTable, RosterAgent, TokenUsage } from "../lib/types";
import { Avatar } from "./common";

function ModelControl({ room, agent, onChanged }: { room: string; agent: RosterAgent; onChanged: (model: string) => void }) {
  const [model, setModel] = useState(agent.model);
  const changed = model.trim() !== "" && model.trim() !== agent.model;
  return (
    <form
      class="row model-change"
      onSubmit={async (e) => {
        e.preventDefault();
        if (!changed) return;
        if (await done(api.setAgentModel(room, agent.name, model.trim()), `${agent.name} 将改用 ${model.trim()}（当前请求结束后生效）`))
          onChanged(model.trim());
      }}
    >
      <input
        value={model}
        aria-label={`${agent.name} 的模型`}
        data-testid="model-input"
        onInput={(e) => setModel((e.target as HTMLInputElement).value)}
      />
      <button type="submit" disabled={!changed} data-testid="model-save">
        更换模型
      </button>
    </form>
  );
}

export function Roster({
  room,
  roster,
  usage,
  prices,
  onChanged,
}: {
  room: string;
  roster: RosterAgent[];
  /** Each agent's tokens in this room (stored usage, then live events). */
  usage: Record<string, TokenUsage>;
  prices: PriceTable | null;
  /** A model was changed: `agent` now names `model` (the room reloads it after the running request). */
  onChanged: (agent: string, model: string) => void;
}) {
  const [editing, setEditing] = useState("");
  const total = agentsCost(usage, roster, prices);
  const priced = (prices?.models.length ?? 0) > 0;
  return (
    <div class="roster" data-testid="roster">
      <ul>
        {roster.map((a) => {
          const u = usage[a.name];
          const p = priceOf(prices, a.model);
          return (
            <li key={a.name} data-testid="roster-agent" data-agent={a.name}>
              <div class="row">
                <Avatar name={a.name} size={22} />
                <b>{a.name}</b>
                <span class="muted small">{a.role === "master" ? "主管" : "成员"}</span>
                <span class={"pill " + (a.api_key_set ? "key-ok" : "key-missing")} data-testid="roster-key" title={a.api_key_env}>
                  {a.api_key_set ? "key 已设置" : `未设置 ${a.api_key_env}`}
                </span>
              </div>
              <div class="small">
                <span data-testid="roster-model">
                  {a.provider} · {a.model}
                </span>{" "}
                <button
                  type="button"
                  class="link"
                  onClick={() => setEditing(editing === a.name ? "" : a.name)}
                  aria-expanded={editing === a.name}
                >
                  更换
                </button>
              </div>
              {editing === a.name && (
                <ModelControl
                  room={room}
                  agent={a}
                  onChanged={(model) => {
                    setEditing("");
                    onChanged(a.name, model);
                  }}
                />
              )}
              {u && (
                <div class="muted small" data-testid="roster-usage">
                  {u.total_tokens.toLocaleString()} tokens（提示 {u.prompt_tokens.toLocaleString()} + 生成{" "}
                  {u.completion_tokens.toLocaleString()}）
                  {p && <span data-testid="roster-cost"> · {formatMoney(costOf(u, p), prices!.currency)}</span>}
                </div>
              )}
            </li>
          );
        })}
      </ul>
      {priced ? (
        <div class="small" data-testid="room-cost">
          房间合计 {formatMoney(total.amount, prices!.currency)}
          {total.missing.length > 0 && <span class="muted">（{total.missing.join("、")} 的模型没有价格，未计入）</span>}
        </div>
      ) : (
        <div class="muted small">
          在 <a href="#/user">我 · 价格表</a> 填写模型价格后，这里显示费用。
        </div>
      )}
    </div>
  );
}
