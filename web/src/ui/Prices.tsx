// The user's price table, edited in place: one row per model, prices per
// million tokens (input, output, cached input where the service reports it).
// Stored beside the profile; the rooms show costs from it.
import { useEffect, useState } from "preact/hooks";
import { api } from "../lib/api";
import { attempt } from "../lib/notify";
import type { ModelPrice, PriceTable } from "../lib/types";
import { Trash } from "./icons";
import { useLoad } from "./useLoad";

interface Row {
  model: string;
  input: string;
  output: string;
  cached: string;
}

const toRow = (p: ModelPrice): Row => ({
  model: p.model,
  input: String(p.input),
  output: String(p.output),
  cached: p.cached_input === undefined ? "" : String(p.cached_input),
});

export function PriceEditor({ models = [] }: { /** Models to offer in a new row (the rooms' models). */ models?: string[] }) {
  const [table, , setTable] = useLoad<PriceTable | null>(api.prices, null);
  const [rows, setRows] = useState<Row[]>([]);
  const [currency, setCurrency] = useState("¥");
  useEffect(() => {
    if (!table) return;
    setRows(table.models.map(toRow));
    setCurrency(table.currency || "¥");
  }, [table]);
  const set = (i: number, change: Partial<Row>) => setRows(rows.map((r, j) => (j === i ? { ...r, ...change } : r)));
  const save = async () => {
    const num = (s: string) => (s.trim() === "" ? NaN : Number(s));
    const t: PriceTable = {
      currency,
      models: rows
        .filter((r) => r.model.trim())
        .map((r) => ({
          model: r.model.trim(),
          input: num(r.input),
          output: num(r.output),
          ...(r.cached.trim() ? { cached_input: num(r.cached) } : {}),
        })),
    };
    const bad = t.models.find(
      (m) => !Number.isFinite(m.input) || !Number.isFinite(m.output) || (m.cached_input !== undefined && !Number.isFinite(m.cached_input)),
    );
    if (bad) {
      await attempt(Promise.reject(new Error(`${bad.model} 的价格要填数字（每百万 tokens）`)));
      return;
    }
    const saved = await attempt(api.savePrices(t), "价格表已保存");
    if (saved) setTable(saved);
  };
  if (!table) return <div class="muted">加载中…</div>;
  const unpriced = models.filter((m) => !rows.some((r) => r.model === m));
  return (
    <div class="card form prices" data-testid="price-editor">
      <p class="muted small">每百万 tokens 的价格。填写后，房间里显示每次请求与整个房间的费用，以及 token 上限折合的金额。</p>
      <label>
        货币符号
        <input value={currency} onInput={(e) => setCurrency((e.target as HTMLInputElement).value)} aria-label="货币符号" />
      </label>
      <table class="price-table">
        <thead>
          <tr>
            <th>模型</th>
            <th>输入</th>
            <th>输出</th>
            <th>缓存输入</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {rows.map((r, i) => (
            <tr key={i} data-testid="price-row">
              <td>
                <input value={r.model} aria-label="模型" onInput={(e) => set(i, { model: (e.target as HTMLInputElement).value })} />
              </td>
              <td>
                <input
                  value={r.input}
                  aria-label={`${r.model} 输入价格`}
                  inputMode="decimal"
                  onInput={(e) => set(i, { input: (e.target as HTMLInputElement).value })}
                />
              </td>
              <td>
                <input
                  value={r.output}
                  aria-label={`${r.model} 输出价格`}
                  inputMode="decimal"
                  onInput={(e) => set(i, { output: (e.target as HTMLInputElement).value })}
                />
              </td>
              <td>
                <input
                  value={r.cached}
                  aria-label={`${r.model} 缓存输入价格`}
                  inputMode="decimal"
                  placeholder="可不填"
                  onInput={(e) => set(i, { cached: (e.target as HTMLInputElement).value })}
                />
              </td>
              <td>
                <button class="icon-btn" aria-label={`删除 ${r.model || "这一行"}`} onClick={() => setRows(rows.filter((_, j) => j !== i))}>
                  <Trash size={14} />
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <div class="row">
        <button onClick={() => setRows([...rows, { model: unpriced[0] ?? "", input: "", output: "", cached: "" }])} data-testid="price-add">
          添加模型
        </button>
        <button class="primary" onClick={save} data-testid="price-save">
          保存价格表
        </button>
      </div>
    </div>
  );
}
