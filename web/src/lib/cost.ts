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
