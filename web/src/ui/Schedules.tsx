import { useEffect, useMemo, useState } from "preact/hooks";
import { api } from "../lib/api";
import { formatRun, formatStamp, parseClock, presetDaily, presetHourly, presetWeekly, previewSchedule } from "../lib/cron";
import { attempt, done } from "../lib/notify";
import type { Schedule } from "../lib/types";
import { Empty } from "./common";

const PRESETS: [string, string][] = [
  ["每天 9:00", "0 9 * * *"],
  ["工作日 9:00", "0 9 * * 1-5"],
  ["每小时", "0 * * * *"],
  ["每 15 分钟", "*/15 * * * *"],
  ["每周一 10:00", "0 10 * * 1"],
];

const WEEKDAYS = ["周日", "周一", "周二", "周三", "周四", "周五", "周六"];

/** Builds an expression from a plain choice: every day / every week on a day / every hour. */
function PresetBuilder({ onPick }: { onPick: (cron: string) => void }) {
  const [clock, setClock] = useState("09:00");
  const [day, setDay] = useState(1);
  const [minute, setMinute] = useState(0);
  const hm = parseClock(clock);
  return (
    <div class="preset-builder" data-testid="preset-builder">
      <label class="inline">
        时间 <input type="time" aria-label="预设时间" value={clock} onInput={(e) => setClock((e.target as HTMLInputElement).value)} />
      </label>
      <button type="button" disabled={!hm} onClick={() => hm && onPick(presetDaily(hm[0], hm[1]))}>
        每天 {clock}
      </button>
      <select aria-label="星期" value={day} onChange={(e) => setDay(Number((e.target as HTMLSelectElement).value))}>
        {WEEKDAYS.map((w, i) => (
          <option key={i} value={i}>
            {w}
          </option>
        ))}
      </select>
      <button type="button" disabled={!hm} onClick={() => hm && onPick(presetWeekly(day, hm[0], hm[1]))}>
        每{WEEKDAYS[day]} {clock}
      </button>
      <label class="inline">
        每小时第{" "}
        <input
          type="number"
          min={0}
          max={59}
          aria-label="每小时的分钟"
          value={minute}
          onInput={(e) => setMinute(Math.min(59, Math.max(0, Number((e.target as HTMLInputElement).value) || 0)))}
        />{" "}
        分
      </label>
      <button type="button" onClick={() => onPick(presetHourly(minute))}>
        每小时
      </button>
    </div>
  );
}

interface Draft {
  cron: string;
  message: string;
  user_name: string;
  once: boolean;
  enabled: boolean;
}

function ScheduleForm(props: { initial?: Schedule; onDone: () => void; roomId: string }) {
  const s = props.initial;
  const [d, setD] = useState<Draft>({
    cron: s?.cron ?? "0 9 * * *",
    message: s?.message ?? "",
    user_name: s?.user_name ?? "",
    once: s?.once ?? false,
    enabled: s?.enabled ?? true,
  });
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const t = setInterval(() => setNow(new Date()), 30000);
    return () => clearInterval(t);
  }, []);
  const preview = useMemo(() => previewSchedule(d.cron, d.once, now), [d.cron, d.once, now]);
  const set = (k: keyof Draft, v: string | boolean) => setD({ ...d, [k]: v });
  const save = async () => {
    const body = { cron: d.cron.trim(), message: d.message, user_name: d.user_name, once: d.once, enabled: d.enabled };
    const ok = s
      ? await done(api.updateSchedule(props.roomId, s.id, body), "定时任务已更新")
      : await done(api.createSchedule(props.roomId, body), "定时任务已创建");
    if (ok) props.onDone();
  };
  return (
    <div class="card schedule-form" data-testid="schedule-form">
      <label class="check">
        <input type="checkbox" checked={d.once} onChange={(e) => set("once", (e.target as HTMLInputElement).checked)} /> 只运行一次
      </label>
      <label>
        {d.once ? "时间 (YYYY-MM-DD HH:MM)" : "cron 表达式 (分 时 日 月 周)"}
        <input
          aria-label="cron"
          value={d.cron}
          onInput={(e) => set("cron", (e.target as HTMLInputElement).value)}
          placeholder={d.once ? "2025-01-31 09:00" : "0 9 * * 1-5"}
        />
      </label>
      {!d.once && (
        <>
          <div class="presets">
            {PRESETS.map(([label, c]) => (
              <button key={c} type="button" class={d.cron === c ? "on" : ""} onClick={() => set("cron", c)}>
                {label}
              </button>
            ))}
          </div>
          <PresetBuilder onPick={(c) => set("cron", c)} />
        </>
      )}
      <div class={"preview" + (preview.ok ? "" : " bad")} data-testid="cron-preview">
        {preview.ok ? (
          preview.runs.length ? (
            <>
              接下来运行：
              <ul>
                {preview.runs.map((r) => (
                  <li key={r.getTime()}>{formatRun(r)}</li>
                ))}
              </ul>
            </>
          ) : preview.never ? (
            "这个表达式永远不会触发：没有同时符合各个字段的日期（例如 2 月 31 日）。请检查日期和月份。"
          ) : (
            "这个时间已经过去，不会再运行"
          )
        ) : (
          preview.error
        )}
      </div>
      <label>
        消息
        <textarea
          aria-label="定时消息"
          rows={3}
          value={d.message}
          onInput={(e) => set("message", (e.target as HTMLTextAreaElement).value)}
          placeholder="例如：整理昨天的进展并更新 tasks.md"
        />
      </label>
      <label>
        发送者名称（可选）
        <input value={d.user_name} placeholder="scheduler" onInput={(e) => set("user_name", (e.target as HTMLInputElement).value)} />
      </label>
      {s && (
        <label class="check">
          <input type="checkbox" checked={d.enabled} onChange={(e) => set("enabled", (e.target as HTMLInputElement).checked)} /> 启用
        </label>
      )}
      <div class="row">
        <button class="primary" onClick={save} disabled={!d.message.trim() || !d.cron.trim()}>
          {s ? "保存" : "创建"}
        </button>
        <button onClick={props.onDone}>取消</button>
      </div>
    </div>
  );
}

export function Schedules({ roomId }: { roomId: string }) {
  const [list, setList] = useState<Schedule[] | null>(null);
  const [editing, setEditing] = useState<Schedule | "new" | null>(null);
  const reload = async () => setList((await attempt(api.schedules(roomId))) ?? []);
  useEffect(() => {
    void reload();
  }, [roomId]);

  return (
    <div class="schedules">
      {editing === null && (
        <button class="primary" onClick={() => setEditing("new")}>
          ＋ 新建定时任务
        </button>
      )}
      {editing !== null && (
        <ScheduleForm
          key={editing === "new" ? "new" : editing.id}
          roomId={roomId}
          initial={editing === "new" ? undefined : editing}
          onDone={() => {
            setEditing(null);
            void reload();
          }}
        />
      )}
      {list === null ? <Empty>加载中…</Empty> : list.length === 0 && editing === null ? <Empty>这个房间还没有定时任务</Empty> : null}
      <ul class="schedule-list" data-testid="schedule-list">
        {(list ?? []).map((s) => {
          const p = previewSchedule(s.cron, s.once, new Date(), 1);
          return (
            <li key={s.id} class={"card" + (s.enabled ? "" : " disabled")}>
              <div class="row">
                <code>{s.cron}</code>
                {s.once && <span class="pill">一次</span>}
                <span class={"pill " + (s.enabled ? "on" : "off")}>{s.enabled ? "已启用" : "已停用"}</span>
              </div>
              <div class="sched-msg">{s.message}</div>
              <div class="muted small">
                {s.user_name} ·{" "}
                {s.enabled && p.ok && p.runs[0] ? "下次 " + formatRun(p.runs[0]) : p.ok && p.never ? "永远不会触发" : "不会自动运行"}
                {s.last_run_at ? " · 上次 " + formatStamp(s.last_run_at) : ""}
              </div>
              <div class="row">
                <button
                  onClick={async () => {
                    if (await done(api.runSchedule(roomId, s.id), "已触发")) void reload();
                  }}
                >
                  立即运行
                </button>
                <button
                  onClick={async () => {
                    if (await done(api.updateSchedule(roomId, s.id, { ...s, enabled: !s.enabled }))) void reload();
                  }}
                >
                  {s.enabled ? "停用" : "启用"}
                </button>
                <button onClick={() => setEditing(s)}>编辑</button>
                <button
                  class="danger"
                  onClick={async () => {
                    if (confirm("删除这个定时任务？") && (await done(api.deleteSchedule(roomId, s.id)))) void reload();
                  }}
                >
                  删除
                </button>
              </div>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
