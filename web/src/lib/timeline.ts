// The Gantt layout of a request's spans, as pure data: one lane per agent
// (the request itself first), spans nested under their parents of the same
// lane one row deeper (a member's tool calls under the member run), bar
// positions as fractions of the request's time, and the critical path.

export interface LayoutSpan {
  id: number;
  parent_id: number;
  kind: string;
  name: string;
  agent: string;
  start_ms: number;
  end_ms: number;
  status: string;
}

export interface Bar<S extends LayoutSpan = LayoutSpan> {
  span: S;
  lane: number;
  depth: number;
  /** 0..1 of the whole request. */
  left: number;
  width: number;
  critical: boolean;
}

export interface Layout<S extends LayoutSpan = LayoutSpan> {
  lanes: { name: string; rows: number }[];
  bars: Bar<S>[];
  start: number;
  end: number;
}

export const REQUEST_LANE = "请求";

/**
 * The spans that decide when the request ends: from the root, the child
 * that ends last, then the child that ended last before that one started,
 * and so on, each followed down the same way.
 */
export function criticalPath<S extends LayoutSpan>(spans: S[]): Set<number> {
  const children = new Map<number, S[]>();
  for (const s of spans) children.set(s.parent_id, [...(children.get(s.parent_id) ?? []), s]);
  const out = new Set<number>();
  const walk = (s: S) => {
    out.add(s.id);
    const kids = (children.get(s.id) ?? []).slice().sort((a, b) => b.end_ms - a.end_ms);
    let t = s.end_ms;
    for (const k of kids) {
      if (k.end_ms > t) continue;
      walk(k);
      t = k.start_ms;
    }
  };
  for (const root of children.get(0) ?? []) walk(root);
  return out;
}

export function layout<S extends LayoutSpan>(spans: S[]): Layout<S> {
  if (spans.length === 0) return { lanes: [], bars: [], start: 0, end: 0 };
  const byId = new Map(spans.map((s) => [s.id, s]));
  const start = Math.min(...spans.map((s) => s.start_ms));
  const end = Math.max(...spans.map((s) => s.end_ms), start + 1);
  const laneOf = (s: S) => (s.parent_id === 0 ? REQUEST_LANE : s.agent || REQUEST_LANE);
  // Lanes in order of their first span; the request's lane first.
  const order = spans.slice().sort((a, b) => a.start_ms - b.start_ms || a.id - b.id);
  const names: string[] = [REQUEST_LANE];
  for (const s of order) if (!names.includes(laneOf(s))) names.push(laneOf(s));
  // Depth: the ancestors in the same lane.
  const depthOf = (s: S) => {
    let d = 0;
    for (let p = byId.get(s.parent_id); p; p = byId.get(p.parent_id)) {
      if (laneOf(p) === laneOf(s)) d++;
    }
    return d;
  };
  const critical = criticalPath(spans);
  const span = end - start;
  const bars = order.map((s) => ({
    span: s,
    lane: names.indexOf(laneOf(s)),
    depth: depthOf(s),
    left: (s.start_ms - start) / span,
    width: Math.max(s.end_ms - s.start_ms, 0) / span,
    critical: critical.has(s.id),
  }));
  const lanes = names.map((name, i) => ({
    name,
    rows: 1 + Math.max(0, ...bars.filter((b) => b.lane === i).map((b) => b.depth)),
  }));
  return { lanes, bars, start, end };
}
