// A request's timeline as a Gantt chart: one lane per agent, tool calls
// nested under their member, bars coloured by status, the critical path
// outlined; hover shows the figures, a click jumps to the message the span
// produced. And the list of a room's requests that opens it.
import { useEffect, useRef, useState } from "preact/hooks";
import { insight, type RequestSummary, type TimelineSpan } from "../lib/insight";
import { attempt } from "../lib/notify";
import { durationText } from "../lib/time";
import { layout } from "../lib/timeline";
import { api } from "../lib/api";
import { callsCost, formatMoney, type ModelCall } from "../lib/cost";
import { useDialog } from "./dialog";
import { X } from "./icons";

const ROW = 22;

/** The model calls of a request's spans, with their tokens. */
function modelCalls(spans: TimelineSpan[]): ModelCall[] {
  return spans
    .filter((s) => s.kind === "model")
    .map((s) => ({
      agent: s.agent,
      model: typeof s.attrs?.model === "string" ? s.attrs.model : undefined,
      prompt_tokens: Number(s.attrs?.prompt_tokens) || 0,
      completion_tokens: Number(s.attrs?.completion_tokens) || 0,
    }));
}

const ms = durationText;

/** A figure of a span; durations (`…_ms`) in the record's one unit. */
function figure(key: string, v: unknown): string {
  if (key.endsWith("_ms") && typeof v === "number") return durationText(v);
  return typeof v === "object" ? JSON.stringify(v) : String(v);
}

function figures(s: TimelineSpan): string {
  const lines = [`${s.kind} ${s.name}`, `${s.agent || "—"} · ${ms(s.end_ms - s.start_ms)} · ${s.status}`];
  if (s.error) lines.push("错误: " + s.error);
  for (const [k, v] of Object.entries(s.attrs ?? {})) lines.push(`${k}: ${figure(k, v)}`);
  if (s.message_id) lines.push("点击跳到它产出的消息");
  return lines.join("\n");
}

export function TimelineChart({ spans, onJump }: { spans: TimelineSpan[]; onJump: (s: TimelineSpan) => void }) {
  const l = layout(spans);
  const [hover, setHover] = useState<TimelineSpan | null>(null);
  let top = 0;
  const laneTop = l.lanes.map((lane) => {
    const t = top;
    top += lane.rows * ROW + 8;
    return t;
  });
  return (
    <div class="gantt" data-testid="gantt">
      <div class="gantt-head muted">总时长 {ms(l.end - l.start)}，粗框为关键路径</div>
      <div class="gantt-body" style={{ height: top + "px" }}>
        {l.lanes.map((lane, i) => (
          <div
            key={lane.name}
            class="gantt-lane"
            data-testid="gantt-lane"
            data-lane={lane.name}
            style={{ top: laneTop[i] + "px", height: lane.rows * ROW + "px" }}
          >
            <span class="gantt-lane-name">{lane.name}</span>
          </div>
        ))}
        {l.bars.map((b) => (
          <div
            key={b.span.id}
            class={`gantt-bar st-${b.span.status} kind-${b.span.kind}${b.critical ? " critical" : ""}${b.span.message_id ? " linked" : ""}`}
            data-testid="gantt-bar"
            data-kind={b.span.kind}
            data-agent={b.span.agent}
            data-lane={l.lanes[b.lane].name}
            data-message={b.span.message_id ?? ""}
            title={figures(b.span)}
            style={{
              top: laneTop[b.lane] + b.depth * ROW + 2 + "px",
              left: `calc(120px + (100% - 120px) * ${b.left})`,
              width: `max(3px, calc((100% - 120px) * ${b.width}))`,
            }}
            onMouseEnter={() => setHover(b.span)}
            onMouseLeave={() => setHover(null)}
            onClick={() => b.span.message_id && onJump(b.span)}
          >
            <span class="gantt-label">{b.span.kind === "request" ? "" : b.span.name || b.span.kind}</span>
          </div>
        ))}
      </div>
      <pre class="gantt-hover muted" data-testid="gantt-hover">
        {hover ? figures(hover) : "把鼠标移到条上查看数据"}
      </pre>
    </div>
  );
}

export function TimelineDialog({
  roomId,
  group,
  onClose,
  onJump,
}: {
  roomId: string;
  /** A request to show at once; without it the room's requests are listed first. */
  group: number | null;
  onClose: () => void;
  onJump: (messageId: number, position?: number) => void;
}) {
  const [current, setCurrent] = useState<number | null>(group);
  const [spans, setSpans] = useState<TimelineSpan[] | null>(null);
  const [missing, setMissing] = useState("");
  const [requests, setRequests] = useState<RequestSummary[] | null>(null);
  // With a price table: each listed request's cost, from its model calls.
  const [costs, setCosts] = useState<Record<number, string>>({});
  useEffect(() => {
    if (!requests?.length) return;
    let live = true;
    void (async () => {
      const [prices, roster] = await Promise.all([api.prices().catch(() => null), api.roster(roomId).catch(() => [])]);
      if (!prices?.models.length) return;
      const out: Record<number, string> = {};
      await Promise.all(
        requests
          .filter((r) => r.status)
          .map(async (r) => {
            const t = await insight.timeline(roomId, r.group_id).catch(() => null);
            if (!t) return;
            const c = callsCost(modelCalls(t.spans), roster, prices);
            out[r.group_id] = formatMoney(c.amount, prices.currency) + (c.missing.length ? "+" : "");
          }),
      );
      if (live) setCosts(out);
    })();
    return () => {
      live = false;
    };
  }, [requests]);
  const box = useRef<HTMLDivElement>(null);
  useDialog(box, onClose);
  useEffect(() => {
    if (current === null) {
      void attempt(insight.requests(roomId)).then((r) => r && setRequests(r));
      return;
    }
    setSpans(null);
    setMissing("");
    insight.timeline(roomId, current).then(
      (t) => setSpans(t.spans),
      (e) => setMissing(String(e.message ?? e)),
    );
  }, [roomId, current]);
  return (
    <div class="search-scrim" onClick={onClose}>
      <div
        class="timeline-dialog"
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-label="运行记录"
        data-testid="timeline-dialog"
        onClick={(e) => e.stopPropagation()}
      >
        <div class="row">
          <h3>运行记录</h3>
          {current !== null && (
            <button class="link" onClick={() => setCurrent(null)} data-testid="requests-list-button">
              全部请求
            </button>
          )}
          <button class="icon-btn" onClick={onClose} aria-label="关闭">
            <X size={16} />
          </button>
        </div>
        {current === null ? (
          <ul class="request-list" data-testid="request-list">
            {(requests ?? []).map((r) => (
              <li key={r.group_id}>
                <button data-testid="request-row" onClick={() => setCurrent(r.group_id)} disabled={!r.status}>
                  <span class="req-text">{r.text}</span>
                  <span class="muted"> {r.created_at}</span>
                  {r.status ? (
                    <span class={"pill st-" + r.status}>
                      {" "}
                      {r.status} · {ms(r.duration_ms ?? 0)} · {(r.total_tokens ?? 0).toLocaleString()} tokens
                      {costs[r.group_id] && <span data-testid="request-cost"> · {costs[r.group_id]}</span>}
                    </span>
                  ) : (
                    <span class="muted"> 无记录</span>
                  )}
                </button>
              </li>
            ))}
            {requests && requests.length === 0 && <li class="muted">还没有请求</li>}
          </ul>
        ) : missing ? (
          <div class="muted">{missing}</div>
        ) : spans ? (
          <TimelineChart
            spans={spans}
            onJump={(s) => {
              onClose();
              onJump(s.message_id!, s.position);
            }}
          />
        ) : (
          <div class="muted">加载中…</div>
        )}
      </div>
    </div>
  );
}
