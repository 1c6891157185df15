// Token counts turned into money with the user's price table (per million
// tokens of input, output and cached input). A model without a price has no
// cost: the figures say so rather than count it as free.

import type { ModelPrice, PriceTable, RosterAgent, TokenUsage } from "./types";

export function priceOf(table: PriceTable | null | undefined, model: string | undefined): ModelPrice | undefined {
  if (!table || !model) return undefined;
  return table.models.find((p) => p.model === model) ?? table.models.find((p) => p.model.toLowerCase() === model.toLowerCase());
}

/** The cost of `u` at `p`: cached input at its own price where both are known. */
export function costOf(u: Pick<TokenUsage, "prompt_tokens" | "completion_tokens" | "cached_tokens">, p: ModelPrice): number {
  const cached = p.cached_input !== undefined ? Math.min(u.cached_tokens ?? 0, u.prompt_tokens) : 0;
  return ((u.prompt_tokens - cached) * p.input + cached * (p.cached_input ?? p.input) + u.completion_tokens * p.output) / 1e6;
}

/** A sum of costs; `missing` names the agents or models whose price is unknown. */
export interface Cost {
  amount: number;
  missing: string[];
}

/** The cost of each agent's usage at its model's price, summed. */
export function agentsCost(
  usage: Record<string, Pick<TokenUsage, "prompt_tokens" | "completion_tokens" | "cached_tokens">>,
  roster: RosterAgent[],
  table: PriceTable | null | undefined,
): Cost {
  const out: Cost = { amount: 0, missing: [] };
  for (const [agent, u] of Object.entries(usage)) {
    if (!u.prompt_tokens && !u.completion_tokens) continue;
    const p = priceOf(table, roster.find((r) => r.name === agent)?.model);
    if (p) out.amount += costOf(u, p);
    else out.missing.push(agent);
  }
  return out;
}

/** A model call of a request's timeline: its model and tokens. */
export interface ModelCall {
  agent: string;
  model?: string;
  prompt_tokens: number;
  completion_tokens: number;
}

/** The cost of a request's model calls; a call without a model is priced at its agent's. */
export function callsCost(calls: ModelCall[], roster: RosterAgent[], table: PriceTable | null | undefined): Cost {
  const out: Cost = { amount: 0, missing: [] };
  for (const c of calls) {
    const model = c.model || roster.find((r) => r.name === c.agent)?.model;
    const p = priceOf(table, model);
    if (p) out.amount += costOf(c, p);
    else if (!out.missing.includes(model || c.agent)) out.missing.push(model || c.agent);
  }
  return out;
}

/** "¥0.0123": small amounts with enough digits to be seen. */
export function formatMoney(amount: number, currency: string): string {
  const digits = amount === 0 ? 2 : amount < 0.01 ? 4 : amount < 1 ? 3 : 2;
  return (currency || "") + amount.toFixed(digits);
}

/** A span of a request's timeline, as far as tokens per message need it. */
export interface TokenSpan {
  id: number;
  parent_id: number;
  kind: string;
  agent?: string;
  message_id?: number;
  attrs?: Record<string, unknown>;
}

/**
 * Each message's tokens from its request's spans: a model call counts for
 * the nearest span above it (itself included) that produced a message, as
 * the live events give a call's tokens to the reply it leads to.
 */
export function messageTokens(spans: TokenSpan[]): Map<number, RowTokens> {
  const byId = new Map(spans.map((s) => [s.id, s]));
  const out = new Map<number, RowTokens>();
  for (const s of spans) {
    if (s.kind !== "model") continue;
    let at: TokenSpan | undefined = s;
    for (let hops = 0; at && !at.message_id && hops < 64; hops++) at = byId.get(at.parent_id);
    if (!at?.message_id) continue;
    const p = Number(s.attrs?.prompt_tokens) || 0;
    const c = Number(s.attrs?.completion_tokens) || 0;
    const t = out.get(at.message_id) ?? { agent: at.agent || s.agent || "", prompt_tokens: 0, completion_tokens: 0, total_tokens: 0 };
    out.set(at.message_id, {
      ...t,
      prompt_tokens: t.prompt_tokens + p,
      completion_tokens: t.completion_tokens + c,
      total_tokens: t.total_tokens + p + c,
    });
  }
  return out;
}

/** The tokens at a stored row, and the agent whose row it is. */
export interface RowTokens extends TokenUsage {
  agent: string;
}

/**
 * The tokens each shown message gets: its row's, and those of the agent's
 * rows before it that are not shown as messages (a saved document), as the
 * live events give them to the agent's next reply.
 */
export function tokensByItem(
  items: { kind: string; agent: string; storedId?: number; usage?: TokenUsage }[],
  rows: Record<number, RowTokens>,
): Record<number, TokenUsage> {
  const shown = new Set(items.filter((i) => i.kind === "message" && i.storedId).map((i) => i.storedId!));
  const waiting = new Map<string, number[]>();
  for (const id of Object.keys(rows)
    .map(Number)
    .sort((a, b) => a - b)) {
    if (shown.has(id)) continue;
    const a = rows[id].agent;
    waiting.set(a, [...(waiting.get(a) ?? []), id]);
  }
  const out: Record<number, TokenUsage> = {};
  for (const it of items) {
    if (it.kind !== "message" || !it.storedId || it.usage) continue;
    const own = rows[it.storedId];
    let u: TokenUsage | undefined = own && {
      prompt_tokens: own.prompt_tokens,
      completion_tokens: own.completion_tokens,
      total_tokens: own.total_tokens,
    };
    const before = waiting.get(it.agent);
    while (before?.length && before[0] < it.storedId) {
      const r = rows[before.shift()!];
      u = {
        prompt_tokens: (u?.prompt_tokens ?? 0) + r.prompt_tokens,
        completion_tokens: (u?.completion_tokens ?? 0) + r.completion_tokens,
        total_tokens: (u?.total_tokens ?? 0) + r.total_tokens,
      };
    }
    if (u) out[it.storedId] = u;
  }
  return out;
}
