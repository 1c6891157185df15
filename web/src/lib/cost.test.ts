import { describe, expect, it } from "vitest";
import { agentsCost, callsCost, costOf, formatMoney, priceOf } from "./cost";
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
});
