// Five-field cron expressions (minute hour day month weekday; numbers, lists,
// ranges, steps and "*"; both day fields must match) and a preview of the
// next run times, so a schedule can be checked before it is saved.

export interface Cron {
  fields: (number[] | null)[];
}

const BOUNDS: [number, number][] = [
  [0, 59],
  [0, 23],
  [1, 31],
  [1, 12],
  [0, 6],
];
const PREFIX = ["分钟字段错误: ", "小时字段错误: ", "日期字段错误: ", "月份字段错误: ", "星期字段错误: "];

const isInt = (s: string) => /^[+-]?\d+$/.test(s);

function parsePart(part: string, min: number, max: number): number[] {
  let step = 1;
  let range = part;
  const slash = part.indexOf("/");
  if (slash >= 0) {
    const st = part.slice(slash + 1);
    if (!isInt(st) || Number(st) < 1) throw new Error("无效步进值: " + part);
    step = Number(st);
    range = part.slice(0, slash);
  }
  let lo: number;
  let hi: number;
  if (range === "*") {
    lo = min;
    hi = max;
  } else if (!range.includes("-")) {
    if (!isInt(range)) throw new Error("无效值: " + range);
    const n = Number(range);
    if (n < min || n > max) throw new Error(`值 ${n} 超出范围 [${min}, ${max}]`);
    if (slash < 0) return [n];
    lo = n;
    hi = max;
  } else {
    const dash = range.indexOf("-");
    const a = range.slice(0, dash);
    const b = range.slice(dash + 1);
    if (!isInt(a) || !isInt(b)) throw new Error("无效范围: " + range);
    lo = Number(a);
    hi = Number(b);
    if (lo < min || hi > max || hi < lo) throw new Error(`范围 ${lo}-${hi} 无效，允许 [${min}, ${max}]`);
  }
  const out: number[] = [];
  for (let v = lo; v <= hi; v += step) out.push(v);
  return out;
}

/** Parses an expression; throws an Error with the message the server would give. */
export function parseCron(expr: string): Cron {
  const parts = expr.trim().split(/\s+/).filter(Boolean);
  if (parts.length !== 5) throw new Error(`cron 表达式需要5个字段，得到 ${parts.length} 个`);
  const fields = parts.map((f, i) => {
    try {
      if (f === "*") return null;
      const vals: number[] = [];
      for (const p of f.split(",")) vals.push(...parsePart(p, BOUNDS[i][0], BOUNDS[i][1]));
      return vals;
    } catch (e) {
      throw new Error(PREFIX[i] + (e as Error).message);
    }
  });
  return { fields };
}

const has = (vals: number[] | null, v: number) => vals === null || vals.includes(v);

export function cronMatches(c: Cron, t: Date): boolean {
  const [mi, h, d, mo, wd] = c.fields;
  return has(mi, t.getMinutes()) && has(h, t.getHours()) && has(d, t.getDate()) && has(mo, t.getMonth() + 1) && has(wd, t.getDay());
}

/** The next `count` run times strictly after `from` (local time), within about 5 years. */
export function nextRuns(c: Cron, from: Date, count: number): Date[] {
  const [mi, h, d, mo, wd] = c.fields;
  const out: Date[] = [];
  const t = new Date(from.getTime());
  t.setSeconds(0, 0);
  t.setMinutes(t.getMinutes() + 1);
  const limit = from.getTime() + 5 * 366 * 24 * 3600 * 1000;
  while (out.length < count && t.getTime() <= limit) {
    if (!has(mo, t.getMonth() + 1)) {
      t.setMonth(t.getMonth() + 1, 1);
      t.setHours(0, 0, 0, 0);
      continue;
    }
    if (!has(d, t.getDate()) || !has(wd, t.getDay())) {
      t.setDate(t.getDate() + 1);
      t.setHours(0, 0, 0, 0);
      continue;
    }
    if (!has(h, t.getHours())) {
      t.setHours(t.getHours() + 1, 0, 0, 0);
      continue;
    }
    if (has(mi, t.getMinutes())) out.push(new Date(t.getTime()));
    t.setMinutes(t.getMinutes() + 1);
  }
  return out;
}

/** A one-time schedule's "YYYY-MM-DD HH:MM" in local time, or null. */
export function parseOnce(s: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2})$/.exec(s.trim());
  if (!m) return null;
  const dt = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5]);
  if (dt.getMonth() !== +m[2] - 1 || dt.getDate() !== +m[3] || dt.getHours() !== +m[4]) return null;
  return dt;
}

/** `never`: a valid expression that no date satisfies (for example "0 9 31 2 *"). */
export type Preview = { ok: true; runs: Date[]; never?: boolean } | { ok: false; error: string };

export function previewSchedule(cron: string, once: boolean, now: Date, count = 5): Preview {
  if (once) {
    const dt = parseOnce(cron);
    if (!dt) return { ok: false, error: "一次性任务的时间格式应为 YYYY-MM-DD HH:MM" };
    return { ok: true, runs: dt.getTime() > now.getTime() ? [dt] : [] };
  }
  try {
    const runs = nextRuns(parseCron(cron), now, count);
    return runs.length ? { ok: true, runs } : { ok: true, runs, never: true };
  } catch (e) {
    return { ok: false, error: "无效的 cron 表达式: " + (e as Error).message };
  }
}

const pad = (n: number) => String(n).padStart(2, "0");
const WEEK = ["日", "一", "二", "三", "四", "五", "六"];

export function formatRun(d: Date): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())} 周${WEEK[d.getDay()]}`;
}

/** A stored RFC 3339 time ("last run") in the same form as the run times; "" when unreadable. */
export function formatStamp(s: string): string {
  const d = new Date(s);
  return s && !isNaN(d.getTime()) ? formatRun(d) : s;
}

/** "HH:MM" → [hour, minute], or null. */
export function parseClock(s: string): [number, number] | null {
  const m = /^(\d{1,2}):(\d{2})$/.exec(s.trim());
  if (!m || +m[1] > 23 || +m[2] > 59) return null;
  return [+m[1], +m[2]];
}

/** Five-field expressions of the presets: every day at, every weekday d (0 = Sunday) at, every hour at minute. */
export const presetDaily = (h: number, m: number) => `${m} ${h} * * *`;
export const presetWeekly = (day: number, h: number, m: number) => `${m} ${h} * * ${day}`;
export const presetHourly = (m: number) => `${m} * * * *`;
