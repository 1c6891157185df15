import { describe, expect, it } from "vitest";
import { agentsCost, callsCost, costOf, formatMoney, messageTokens, priceOf, tokensByItem } from "./cost";
import type { PriceTable, RosterAgent } from "./types";

const table: PriceTable = {
  currency: "¥",
  models: [
    { model: "deepseek-chat", input: 2, output: 8, cached_input: 0.5 },
    { model: "demo-writer", input: 1, output: 1 },
  ],
};
const agent = (name: string, model: string): RosterAgent => ({
  name,
  role: "member",
  provider: "openai",
  model,
  base_url: "",
  api_key_env: "K",
  api_key_set: true,
});
const roster = [agent("lead", "deepseek-chat"), agent("writer", "demo-writer"), agent("critic", "unpriced")];

describe("costs", () => {
  it.each([
    [{ prompt_tokens: 1_000_000, completion_tokens: 0 }, 2],
    [{ prompt_tokens: 0, completion_tokens: 500_000 }, 4],
    [{ prompt_tokens: 1_000_000, completion_tokens: 0, cached_tokens: 400_000 }, 1.2 + 0.2],
  ])("of %j at the model's prices", (u, amount) => {
    expect(costOf(u, priceOf(table, "deepseek-chat")!)).toBeCloseTo(amount, 9);
  });

  it("sum per agent, naming the agents without a price", () => {
    const c = agentsCost(
      {
        lead: { prompt_tokens: 1000, completion_tokens: 100 },
        writer: { prompt_tokens: 2000, completion_tokens: 1000 },
        critic: { prompt_tokens: 5, completion_tokens: 5 },
      },
      roster,
      table,
    );
    expect(c.amount).toBeCloseTo((1000 * 2 + 100 * 8 + 3000) / 1e6, 12);
    expect(c.missing).toEqual(["critic"]);
  });

  it("of a request's calls take each call's model, else its agent's", () => {
    const c = callsCost(
      [
        { agent: "lead", model: "demo-writer", prompt_tokens: 10, completion_tokens: 10 },
        { agent: "lead", prompt_tokens: 1_000_000, completion_tokens: 0 },
      ],
      roster,
      table,
    );
    expect(c).toEqual({ amount: 2 + 20 / 1e6, missing: [] });
  });

  it.each([
    [0, "¥0.00"],
    [0.00123, "¥0.0012"],
    [0.5, "¥0.500"],
    [12.345, "¥12.35"],
  ])("read %d as %s", (n, text) => expect(formatMoney(n, "¥")).toBe(text));

  it("per message: each model call counts for the nearest span above it that produced a message", () => {
    const model = (id: number, parent: number, p: number, c: number) => ({
      id,
      parent_id: parent,
      kind: "model",
      attrs: { prompt_tokens: p, completion_tokens: c },
    });
    const m = messageTokens([
      { id: 1, parent_id: 0, kind: "request" },
      { id: 2, parent_id: 1, kind: "iteration", message_id: 10 },
      model(3, 2, 100, 10),
      { id: 4, parent_id: 1, kind: "member", message_id: 11 },
      { id: 5, parent_id: 4, kind: "tool" },
      model(6, 4, 50, 5),
      model(7, 5, 60, 6),
      model(8, 1, 9, 9), // above no message: none
    ]);
    expect(Object.fromEntries([...m].map(([k, v]) => [k, v.total_tokens]))).toEqual({ 10: 110, 11: 121 });
  });

  it("a saved document's tokens go to the agent's next message shown", () => {
    const row = (agent: string, total: number) => ({ agent, prompt_tokens: total, completion_tokens: 0, total_tokens: total });
    const items = [
      { kind: "message", agent: "lead", storedId: 10 },
      { kind: "artifact", agent: "planner", storedId: 12 },
      { kind: "message", agent: "planner", storedId: 14 },
      { kind: "message", agent: "critic", storedId: 15 },
    ];
    const by = tokensByItem(items, { 10: row("lead", 5), 11: row("planner", 7), 15: row("critic", 3) });
    expect(Object.fromEntries(Object.entries(by).map(([k, v]) => [k, v.total_tokens]))).toEqual({ 10: 5, 14: 7, 15: 3 });
  });
});
