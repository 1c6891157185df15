import { memo } from "preact/compat";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { isErrorNotice, resendTexts, type ChatItem } from "../lib/fold";
import { applyMention, matchMembers, mentionAt, type MentionQuery } from "../lib/mention";
import { Avatar, CopyButton, Markdown } from "./common";
import { ArrowDown, ArrowRight, Check, Clock, FileText, Hourglass, RotateCcw, TriangleExclamationPoint, Wrench } from "./icons";

/** Messages longer than this are shown cut, with a button that shows all. */
export const COLLAPSE_AT = 12000;
const COLLAPSED_CHARS = 3000;

/** The start of a long text, cut at a line end near the limit. */
function cut(text: string): string {
  const nl = text.lastIndexOf("\n", COLLAPSED_CHARS);
  return text.slice(0, nl > COLLAPSED_CHARS / 2 ? nl : COLLAPSED_CHARS);
}

/** A long message's body: cut until asked. Replies that streamed in here are not cut. */
function useCollapse(it: ChatItem) {
  const live = useRef(false);
  if (it.streaming) live.current = true;
  const [open, setOpen] = useState(false);
  const long = !live.current && !it.streaming && it.content.length > COLLAPSE_AT && !open;
  const more = long ? (
    <button type="button" class="more" onClick={() => setOpen(true)} data-testid="show-more">
      显示全部（共 {it.content.length.toLocaleString()} 字）
    </button>
  ) : null;
  return { text: long ? cut(it.content) : it.content, more };
}

const ROLE_TEXT: Record<string, string> = { master: "主管", member: "成员", challenge: "质疑", user: "用户", error: "错误" };

function timeOf(s?: string): string {
  if (!s) return "";
  const d = new Date(s.includes("T") || s.endsWith("Z") ? s : s.replace(" ", "T") + "Z");
  if (isNaN(d.getTime())) return "";
  return d.toLocaleString(undefined, { month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" });
}

const Item = memo(function Item({
  it,
  onOpenFile,
  resend,
  onResend,
}: {
  it: ChatItem;
  onOpenFile: (f: string) => void;
  resend?: string;
  onResend?: (text: string) => boolean;
}) {
  const { text, more } = useCollapse(it);
  if (isErrorNotice(it)) {
    return (
      <div class="msg msg-error" role="alert" data-testid="msg-error">
        <div class="body">
          <div class="meta">
            <TriangleExclamationPoint size={14} /> <b>出错了</b>
            <span class="muted"> {timeOf(it.time)}</span>
          </div>
          <div class="plain">{it.content}</div>
          {resend !== undefined && onResend && (
            <button class="resend" data-testid="resend" title={resend} onClick={() => onResend(resend)}>
              <RotateCcw size={14} /> 重新发送
            </button>
          )}
        </div>
      </div>
    );
  }
  switch (it.kind) {
    case "task":
      return (
        <div class={"task-card" + (it.done ? " done" : "")} data-testid="task">
          <span class="task-icon">{it.done ? <Check size={14} aria-label="已完成" /> : <ArrowRight size={14} aria-label="进行中" />}</span>
          <b>{it.from}</b> 分派给 <b>@{it.to}</b>
          <span class="task-text">{it.task}</span>
          {!it.done && <span class="spinner" title="进行中" />}
        </div>
      );
    case "artifact":
      return (
        <button class="artifact-card" data-testid="artifact" onClick={() => it.filename && onOpenFile(it.filename)}>
          <span class="doc-icon">
            <FileText size={16} />
          </span>
          <span>
            <b>{it.title || it.filename}</b>
            <span class="muted">
              {" "}
              · {it.agent} · {it.filename}
            </span>
          </span>
        </button>
      );
    case "tool":
      return (
        <div class="tool-row" data-testid="tool-use">
          <span class="tool-icon">
            <Wrench size={14} />
          </span>
          <b>{it.agent}</b>
          <span> {it.calls && it.calls.length ? "调用 " + it.calls.join(", ") : "使用工具"}</span>
          {it.streaming && <span class="muted"> · {it.content === "thinking" ? "处理结果中" : "运行中"}…</span>}
        </div>
      );
    case "schedule":
      return (
        <div class="msg msg-user msg-schedule" data-testid="schedule-run">
          <div class="bubble">
            <div class="meta">
              <Clock size={12} /> 定时任务 · {it.agent}
            </div>
            <div class="plain">{it.content}</div>
          </div>
        </div>
      );
    default:
      break;
  }
  if (it.role === "user") {
    return (
      <div class={"msg msg-user" + (it.queued ? " queued" : "")} data-testid="msg-user">
        <div class="bubble">
          <div class="plain">{text}</div>
          {more}
          <div class="meta">
            {it.agent} {timeOf(it.time)}
            {it.queued && (
              <span class="queued-mark" data-testid="queued">
                <Hourglass size={11} /> 排队中，等当前工作结束
              </span>
            )}
            <CopyButton text={it.content} label="复制全文" />
          </div>
        </div>
      </div>
    );
  }
  const system = it.agent === "system";
  return (
    <div
      class={`msg msg-${it.role}${it.streaming ? " streaming" : ""}${system ? " msg-system" : ""}`}
      data-testid={"msg-" + it.role}
      data-agent={it.agent}
      data-chars={it.streaming ? it.content.length : undefined}
    >
      <Avatar name={it.agent} />
      <div class="body">
        <div class="meta">
          <b>{it.agent}</b> <span class={"role role-" + it.role}>{ROLE_TEXT[it.role] ?? it.role}</span>
          <span class="muted"> {timeOf(it.time)}</span>
          {it.replaced && (
            <span class="muted" title="流式文本已替换为最终文本">
              {" "}
              · 已整理
            </span>
          )}
          {it.stopped && (
            <span class="muted" data-testid="stopped" title="回复被停止，保留已生成的文本">
              {" "}
              · 已停止
            </span>
          )}
          {!it.streaming && <CopyButton text={it.content} label="复制全文" />}
        </div>
        <Markdown text={text} class="content" streaming={it.streaming} />
        {more}
        {it.streaming && <span class="caret" />}
      </div>
    </div>
  );
});

export function Conversation(props: {
  items: ChatItem[];
  hasOlder: boolean;
  loadingOlder: boolean;
  onLoadOlder: () => Promise<void>;
  onOpenFile: (f: string) => void;
  /** Sends a message again (the button of an error notice). */
  onResend?: (text: string) => boolean;
}) {
  const box = useRef<HTMLDivElement>(null);
  const resend = resendTexts(props.items);
  const stick = useRef(true);
  const [away, setAway] = useState(false);
  const prevHeight = useRef(0);
  const prevFirst = useRef<string | undefined>(undefined);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const first = props.items[0]?.key;
    if (prevFirst.current !== undefined && first !== prevFirst.current && !stick.current) {
      // Older messages were put on top: keep what the user looks at in place.
      el.scrollTop += el.scrollHeight - prevHeight.current;
    } else if (stick.current) {
      el.scrollTop = el.scrollHeight;
    }
    prevFirst.current = first;
    prevHeight.current = el.scrollHeight;
  }, [props.items]);

  const onScroll = () => {
    const el = box.current;
    if (!el) return;
    stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 60;
    if (away === stick.current) setAway(!stick.current);
    prevHeight.current = el.scrollHeight;
    if (el.scrollTop < 80 && props.hasOlder && !props.loadingOlder) void props.onLoadOlder();
  };

  const toLatest = () => {
    const el = box.current;
    if (!el) return;
    stick.current = true;
    setAway(false);
    el.scrollTop = el.scrollHeight;
  };

  return (
    <div class="conversation-wrap">
      {away && (
        <button type="button" class="jump-latest" onClick={toLatest} data-testid="jump-latest">
          <ArrowDown size={14} /> 回到最新
        </button>
      )}
      <div class="conversation" ref={box} onScroll={onScroll} data-testid="conversation">
        {props.hasOlder ? (
          <button class="older" onClick={() => props.onLoadOlder()} disabled={props.loadingOlder}>
            {props.loadingOlder ? "加载中…" : "加载更早的消息"}
          </button>
        ) : (
          props.items.length > 0 && <div class="older muted">— 对话开始 —</div>
        )}
        {props.items.length === 0 && (
          <div class="empty">
            <p>还没有消息。</p>
            <p class="muted">在下方输入需求，用 @成员 直接找某位成员。切换到 Build 模式后，主管会把任务分派给成员执行。</p>
          </div>
        )}
        {props.items.map((it) => (
          <Item key={it.key} it={it} onOpenFile={props.onOpenFile} resend={resend[it.key]} onResend={props.onResend} />
        ))}
      </div>
    </div>
  );
}

/** The message box; its props stay the same while a reply streams, so it is not re-rendered (memo). */
export const Composer = memo(function Composer(props: { members: string[]; disabled: boolean; onSend: (text: string) => boolean }) {
  const [text, setText] = useState("");
  const [mention, setMention] = useState<MentionQuery | null>(null);
  const [sel, setSel] = useState(0);
  const ta = useRef<HTMLTextAreaElement>(null);
  const options = mention ? matchMembers(props.members, mention.query).slice(0, 8) : [];

  const refresh = (value: string, caret: number) => {
    const m = mentionAt(value, caret);
    setMention(m);
    setSel(0);
  };
  const pick = (name: string) => {
    const el = ta.current;
    if (!el || !mention) return;
    const r = applyMention(text, el.selectionStart, mention, name);
    setText(r.text);
    setMention(null);
    requestAnimationFrame(() => {
      el.focus();
      el.setSelectionRange(r.caret, r.caret);
    });
  };
  const send = () => {
    const t = text.trim();
    if (!t) return;
    if (props.onSend(t)) {
      setText("");
      setMention(null);
    }
  };
  return (
    <div class="composer">
      {options.length > 0 && (
        <ul class="mentions" role="listbox" data-testid="mentions">
          {options.map((m, i) => (
            <li
              key={m}
              class={i === sel ? "sel" : ""}
              role="option"
              onMouseDown={(e) => {
                e.preventDefault();
                pick(m);
              }}
            >
              <Avatar name={m} size={20} /> @{m}
            </li>
          ))}
        </ul>
      )}
      <textarea
        ref={ta}
        rows={3}
        value={text}
        placeholder="输入消息，Enter 发送，Shift+Enter 换行，@ 提及成员"
        aria-label="消息"
        onInput={(e) => {
          const el = e.target as HTMLTextAreaElement;
          setText(el.value);
          refresh(el.value, el.selectionStart);
        }}
        onClick={(e) => refresh(text, (e.target as HTMLTextAreaElement).selectionStart)}
        onKeyDown={(e) => {
          if (options.length) {
            if (e.key === "ArrowDown") {
              e.preventDefault();
              setSel((sel + 1) % options.length);
              return;
            }
            if (e.key === "ArrowUp") {
              e.preventDefault();
              setSel((sel + options.length - 1) % options.length);
              return;
            }
            if (e.key === "Enter" || e.key === "Tab") {
              e.preventDefault();
              pick(options[sel]);
              return;
            }
            if (e.key === "Escape") {
              setMention(null);
              return;
            }
          }
          if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
            e.preventDefault();
            send();
          }
        }}
      />
      <button class="primary send" disabled={props.disabled || !text.trim()} onClick={send}>
        发送
      </button>
    </div>
  );
});
