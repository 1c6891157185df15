import type { ComponentChildren } from "preact";
import { memo } from "preact/compat";
import { useEffect, useLayoutEffect, useReducer, useRef, useState } from "preact/hooks";
import type { TokenUsage } from "../lib/types";
import { decidedTasks, isErrorNotice, resendTexts, stopNoticeAgent, type ChatItem } from "../lib/fold";
import { explain } from "../lib/errors";
import { loadDraft, saveDraft } from "../lib/recent";
import { formatTime } from "../lib/time";
import { revealNewer, revealOlder, settle, tailWindow, type ItemWindow } from "../lib/window";
import { applyMention, matchMembers, mentionAt, type MentionQuery } from "../lib/mention";
import { Avatar, CopyButton, Markdown } from "./common";
import { MessageActions } from "./MessageActions";
import { Reasoning } from "./Reasoning";
import { ToolUse } from "./ToolCalls";
import { ArrowDown, ArrowRight, Check, Clock, FileText, Hourglass, RotateCcw, Square, TriangleExclamationPoint, X } from "./icons";

/** Messages longer than this are shown cut, with a button that shows all. */
export const COLLAPSE_AT = 12000;
const COLLAPSED_CHARS = 3000;

/** The start of a long text, cut at a line end near the limit. */
function cut(text: string): string {
  const nl = text.lastIndexOf("\n", COLLAPSED_CHARS);
  return text.slice(0, nl > COLLAPSED_CHARS / 2 ? nl : COLLAPSED_CHARS);
}

/** A long message's body, a live reply's too: cut until asked. */
function useCollapse(it: ChatItem) {
  const [open, setOpen] = useState(false);
  const long = it.content.length > COLLAPSE_AT && !open;
  const more = long ? (
    <button type="button" class="more" onClick={() => setOpen(true)} data-testid="show-more">
      显示全部（共 {it.content.length.toLocaleString()} 字）
    </button>
  ) : null;
  return { text: long ? cut(it.content) : it.content, more };
}

const FATE_TEXT = { kept: "批准", edited: "修改后批准", dropped: "已删除", rejected: "驳回" };

const ROLE_TEXT: Record<string, string> = {
  master: "主管",
  member: "成员",
  challenge: "质疑",
  user: "用户",
  error: "错误",
  refusal: "拒绝回答",
};

const timeOf = formatTime;

const Item = memo(function Item({
  it,
  onOpenFile,
  resend,
  onResend,
  regenerate,
  onEdit,
  usage = it.usage,
}: {
  it: ChatItem;
  /** The tokens of the model calls behind this reply (live, or from its request's record). */
  usage?: ChatItem["usage"];
  onOpenFile: (f: string) => void;
  resend?: string;
  onResend?: (text: string) => boolean;
  /** The room's last answer: the message whose request is sent again. */
  regenerate?: string;
  onEdit?: (text: string) => void;
}) {
  const { text, more } = useCollapse(it);
  const resendButton = resend !== undefined && onResend && (
    <button class="resend" data-testid="resend" title={resend} onClick={() => onResend(resend)}>
      <RotateCcw size={14} /> 重新发送
    </button>
  );
  const stoppedOf = stopNoticeAgent(it);
  if (stoppedOf !== null) {
    // Not a failure: the user stopped the reply; its text so far is the message before.
    return (
      <div class="msg msg-stopped" data-testid="msg-stopped" data-key={it.key} data-mid={it.storedId}>
        <div class="body">
          <div class="meta">
            <Square size={12} /> <b>{stoppedOf}</b> 的回复已停止
            <span class="muted"> {timeOf(it.time)}</span>
          </div>
          {resendButton}
        </div>
      </div>
    );
  }
  if (isErrorNotice(it)) {
    return (
      <div class="msg msg-error" role="alert" data-testid="msg-error" data-key={it.key}>
        <div class="body">
          <div class="meta">
            <TriangleExclamationPoint size={14} /> <b>出错了</b>
            <span class="muted"> {timeOf(it.time)}</span>
          </div>
          {(() => {
            const x = explain(it.content);
            return (
              <>
                <div class="plain">{x.text}</div>
                {x.detail && x.detail !== x.text && <div class="plain muted small error-detail">{x.detail}</div>}
              </>
            );
          })()}
          {resendButton}
        </div>
      </div>
    );
  }
  switch (it.kind) {
    case "task":
      return (
        <div
          class={"task-card" + (it.done ? " done" : it.ended ? " ended" : "")}
          data-testid="task"
          data-key={it.key}
          data-mid={it.storedId}
        >
          <span class="task-icon">
            {it.done ? (
              <Check size={14} aria-label="已完成" />
            ) : it.ended ? (
              <X size={14} aria-label="未完成" />
            ) : (
              <ArrowRight size={14} aria-label="进行中" />
            )}
          </span>
          <b>{it.from}</b> 分派给 <b>@{it.to}</b>
          <span class="task-text">{it.task}</span>
          {!it.done && it.ended && (
            <span class="muted small" data-testid="task-ended">
              {it.failed ? "失败" : "未完成"}
            </span>
          )}
          {!it.done && !it.ended && <span class="spinner" title="进行中" />}
        </div>
      );
    case "artifact":
      return (
        <button
          class="artifact-card"
          data-testid="artifact"
          data-key={it.key}
          data-mid={it.storedId}
          onClick={() => it.filename && onOpenFile(it.filename)}
        >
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
      return <ToolUse it={it} />;
    case "reasoning":
      return <Reasoning it={it} />;
    case "approval":
      return (
        <div class={"approval-card " + (it.decision ?? "")} data-testid="approval-decision" data-decision={it.decision} data-key={it.key}>
          <div>
            <b>{it.decision === "rejected" ? "已驳回任务分配" : "已批准任务分配"}</b>
            <span class="muted">
              {" "}
              · {it.agent} {timeOf(it.time)}
            </span>
          </div>
          <ul>
            {decidedTasks(it).map((t) => (
              <li key={t.to} data-testid="decided-task" data-member={t.to} data-fate={t.fate}>
                <b>@{t.to}</b> <span class="fate">{FATE_TEXT[t.fate]}</span> <span class="task-text">{t.task}</span>
                {t.was !== undefined && <del class="muted small">{t.was}</del>}
              </li>
            ))}
          </ul>
          {it.decision === "rejected" && (
            <div class="plain" data-testid="reject-comment">
              意见：{it.content || "（无）"}
            </div>
          )}
        </div>
      );
    case "schedule":
      return (
        <div class="msg msg-user msg-schedule" data-testid="schedule-run" data-key={it.key}>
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
      <div class={"msg msg-user" + (it.queued ? " queued" : "")} data-testid="msg-user" data-key={it.key} data-mid={it.storedId}>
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
            <MessageActions id={it.storedId} role="user" onEdit={onEdit && !it.queued ? () => onEdit(it.content) : undefined} />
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
      data-key={it.key}
      data-mid={it.storedId}
      data-agent={it.agent}
      data-chars={it.streaming ? it.content.length : undefined}
    >
      <Avatar name={it.agent} />
      <div class="body">
        <div class="meta">
          <b>{it.agent}</b> <span class={"role role-" + it.role}>{ROLE_TEXT[it.role] ?? it.role}</span>
          <span class="muted"> {timeOf(it.time)}</span>
          {usage && (
            <span
              class="muted"
              data-testid="msg-tokens"
              title={`这条回复的模型调用：提示 ${usage.prompt_tokens} · 生成 ${usage.completion_tokens}`}
            >
              {" "}
              · {usage.total_tokens.toLocaleString()} tokens
            </span>
          )}
          {it.replaced && (
            <span class="muted" title="流式文本已替换为最终文本">
              {" "}
              · 已整理
            </span>
          )}
          {it.interrupted && (
            <span class="muted" data-testid="interrupted" title="连接中断时回复还没有结束，这里是当时收到的部分">
              {" "}
              · 已中断，回复不完整
            </span>
          )}
          {it.stopped && (
            <span class="muted" data-testid="stopped" title="回复被停止，保留已生成的文本">
              {" "}
              · 已停止
            </span>
          )}
          {!it.streaming && <CopyButton text={it.content} label="复制全文" />}
          {!it.streaming && (
            <MessageActions
              id={it.storedId}
              role={it.role}
              onRegenerate={regenerate !== undefined && onResend ? () => onResend(regenerate) : undefined}
            />
          )}
        </div>
        <Markdown text={text} class="content" streaming={it.streaming && !more} />
        {more}
        {it.streaming && <span class="caret" />}
      </div>
    </div>
  );
});

/**
 * The room's last answer (a finished reply of an agent after the user's last
 * message) and that message's text; null when there is none.
 */
export function lastAnswer(items: ChatItem[]): { key: string; text: string } | null {
  let key = "";
  for (let i = items.length - 1; i >= 0; i--) {
    const it = items[i];
    if (it.kind !== "message") continue;
    if (it.role === "user") return key && !it.queued ? { key, text: it.content } : null;
    if (it.streaming) return null;
    if (!key && it.agent !== "system") key = it.key;
  }
  return null;
}

/** The newest finished message of another than the user, as a sentence. */
function lastFinished(items: ChatItem[]): string {
  for (let i = items.length - 1; i >= Math.max(0, items.length - 20); i--) {
    const it = items[i];
    if (it.kind === "message" && it.role !== "user" && !it.streaming) return `${it.agent} 的新消息：${it.content.slice(0, 200)}`;
  }
  return "";
}

export function Conversation(props: {
  items: ChatItem[];
  hasOlder: boolean;
  loadingOlder: boolean;
  onLoadOlder: () => Promise<void>;
  onOpenFile: (f: string) => void;
  /** Sends a message again (the button of an error notice, regenerate). */
  onResend?: (text: string) => boolean;
  /** Stored messages' tokens by row id, from their requests' records. */
  tokensOf?: Record<number, TokenUsage>;
  /** The room is at work: no answer is offered to regenerate. */
  busy?: boolean;
  /** Puts a sent message into the message box to be edited and sent as a new request. */
  onEdit?: (text: string) => void;
  /** Agents at work with no reply streaming yet, each with its latest line. */
  working?: { agent: string; line: string }[];
  /** What the empty conversation says instead of how to start (a room that cannot answer). */
  emptyHint?: string;
  /** A first message the empty conversation offers to send with one click. */
  suggestion?: { text: string; send: (text: string) => boolean };
}) {
  const items = props.items;
  const n = items.length;
  const box = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const resend = resendTexts(items);
  const answer = props.busy ? null : lastAnswer(items);
  const stick = useRef(true);
  const [away, setAway] = useState(false);
  const [, rerender] = useReducer((x: number) => x + 1, 0);
  // What is rendered: a bounded window over the items (see lib/window).
  const win = useRef<ItemWindow>(tailWindow(n));
  // Set when the view goes to the newest items: the next layout scrolls to the bottom.
  const toBottom = useRef(false);
  const jumpToLatest = () => {
    stick.current = true;
    toBottom.current = true;
    win.current = { ...tailWindow(n), first: win.current.first };
    if (away) setAway(false);
  };
  // The user's own new message brings the view to the newest items.
  const last = items[n - 1];
  const lastKey = useRef(last?.key);
  if (last && last.key !== lastKey.current && last.role === "user" && last.kind === "message" && last.storedId === undefined) {
    jumpToLatest();
  }
  lastKey.current = last?.key;
  win.current = settle(win.current, (i) => items[i]?.key, n, stick.current);
  const w = win.current;
  const end = w.end < 0 ? n : w.end;
  // An item kept in view while the window moves: its key and its distance from the top.
  const anchor = useRef<{ key: string; top: number } | null>(null);

  const keepInView = () => {
    const el = box.current;
    const l = list.current;
    if (!el || !l) return;
    for (const child of Array.from(l.children) as HTMLElement[]) {
      if (child.offsetTop + child.offsetHeight > el.scrollTop) {
        if (child.dataset.key) anchor.current = { key: child.dataset.key, top: child.offsetTop - el.scrollTop };
        return;
      }
    }
  };
  const move = (next: ItemWindow) => {
    if (next === win.current) return false;
    keepInView();
    win.current = next;
    rerender(0);
    return true;
  };

  useLayoutEffect(() => {
    const a = anchor.current;
    const el = box.current;
    if (el && toBottom.current) {
      toBottom.current = false;
      el.scrollTop = el.scrollHeight;
    }
    if (!a || !el) return;
    anchor.current = null;
    const target = list.current?.querySelector<HTMLElement>(`:scope > [data-key="${CSS.escape(a.key)}"]`);
    if (target) el.scrollTop = target.offsetTop - a.top;
  });

  // Following the newest: the list's size changes are observed (after layout,
  // so nothing is laid out twice) and the view is kept at the bottom.
  const observer = useRef<{ ro: ResizeObserver; list: Element | null } | null>(null);
  useEffect(() => () => observer.current?.ro.disconnect(), []);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    if (!observer.current) {
      const ro = new ResizeObserver(() => {
        if (stick.current) el.scrollTop = el.scrollHeight;
      });
      ro.observe(el);
      observer.current = { ro, list: null };
    }
    const o = observer.current;
    if (list.current !== o.list) {
      if (o.list) o.ro.unobserve(o.list);
      if (list.current) o.ro.observe(list.current);
      o.list = list.current;
    }
  });

  // Older items just loaded while the user is at the top are shown.
  useEffect(() => {
    const el = box.current;
    if (el && !stick.current && el.scrollTop < 200 && win.current.start > 0) move(revealOlder(win.current, n));
  }, [items[0]?.key]);

  const lastTop = useRef(0);
  const onScroll = () => {
    const el = box.current;
    if (!el) return;
    // Only the user scrolling up lets go of the bottom; content growing under
    // a view that follows it does not.
    const top = el.scrollTop;
    const atBottom = el.scrollHeight - top - el.clientHeight < 60;
    if (win.current.end >= 0) stick.current = false;
    else if (atBottom) stick.current = true;
    else if (top < lastTop.current - 2) stick.current = false;
    lastTop.current = top;
    if (away === stick.current) setAway(!stick.current);
    if (el.scrollTop < 200) {
      if (win.current.start > 0) move(revealOlder(win.current, n));
      else if (props.hasOlder && !props.loadingOlder) void props.onLoadOlder();
    } else if (el.scrollHeight - el.scrollTop - el.clientHeight < 200 && win.current.end >= 0) {
      move(revealNewer(win.current, n));
    }
  };

  const toLatest = () => {
    jumpToLatest();
    rerender(0);
  };

  const older = w.start > 0 || props.hasOlder;
  // Screen readers hear each finished message once (the stream itself is not read out).
  const said = lastFinished(items);
  return (
    <div class="conversation-wrap">
      {away && (
        <button type="button" class="jump-latest" onClick={toLatest} data-testid="jump-latest">
          <ArrowDown size={14} /> 回到最新
        </button>
      )}
      <div class="sr-only" aria-live="polite" data-testid="announce">
        {said}
      </div>
      <div class="conversation" ref={box} onScroll={onScroll} data-testid="conversation" data-loaded={n} data-start={w.start}>
        {older ? (
          <button
            key="older"
            class="older"
            onClick={() => (win.current.start > 0 ? move(revealOlder(win.current, n)) : props.onLoadOlder())}
            disabled={props.loadingOlder}
          >
            {props.loadingOlder ? "加载中…" : "加载更早的消息"}
          </button>
        ) : (
          n > 0 && (
            <div key="start" class="older muted">
              — 对话开始 —
            </div>
          )
        )}
        {n === 0 && (
          <div key="empty" class="empty">
            <p>还没有消息。</p>
            <p class="muted">
              {props.emptyHint ?? "在下方输入需求，用 @成员 直接找某位成员。切换到 Build 模式后，主管会把任务分派给成员执行。"}
            </p>
            {props.suggestion && (
              <button class="suggestion" data-testid="suggestion" onClick={() => props.suggestion!.send(props.suggestion!.text)}>
                试试：{props.suggestion.text}
              </button>
            )}
          </div>
        )}
        <div class="conv-list" ref={list} key="list">
          {items.slice(w.start, end).map((it) => (
            <Item
              key={it.key}
              it={it}
              onOpenFile={props.onOpenFile}
              resend={resend[it.key]}
              onResend={props.onResend}
              regenerate={answer?.key === it.key ? answer.text : undefined}
              onEdit={props.onEdit}
              usage={it.usage ?? (it.storedId ? props.tokensOf?.[it.storedId] : undefined)}
            />
          ))}
        </div>
        {end >= n &&
          (props.working ?? []).map((w) => (
            <div key={"w-" + w.agent} class="working-row" data-testid="working" data-agent={w.agent}>
              <Avatar name={w.agent} size={22} />
              <b>{w.agent}</b>
              <span class="muted">{w.line}</span>
              <span class="spinner" title="进行中" />
            </div>
          ))}
        {end < n && (
          <button key="newer" class="older" onClick={() => move(revealNewer(win.current, n))}>
            显示较新的消息
          </button>
        )}
      </div>
    </div>
  );
}

/** The message box; its props stay the same while a reply streams, so it is not re-rendered (memo). */
export const Composer = memo(function Composer(props: {
  /** The room whose draft the box keeps (local storage) until it is sent. */
  room: string;
  members: string[];
  disabled: boolean;
  onSend: (text: string) => boolean;
  /** A sent message to edit: put into the box (a new `n` each time it is asked for). */
  edit?: { text: string; n: number } | null;
  /** The user's last message, which ArrowUp in an empty box brings back to edit. */
  lastSent?: () => string | undefined;
  /** Above the box: what the user should know before sending (agents without a key). */
  warning?: ComponentChildren;
}) {
  const [text, setTextState] = useState(() => loadDraft(props.room));
  // Editing a sent message: what it said (sent as a new request; the old one stays).
  const [editing, setEditing] = useState<string | null>(null);
  const setText = (t: string) => {
    setTextState(t);
    saveDraft(props.room, t);
  };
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
  // A room that opens puts the cursor in its message box.
  useEffect(() => ta.current?.focus(), []);
  const startEdit = (t: string) => {
    setText(t);
    setEditing(t);
    setMention(null);
    requestAnimationFrame(() => {
      const el = ta.current;
      if (!el) return;
      el.focus();
      el.setSelectionRange(t.length, t.length);
    });
  };
  useEffect(() => {
    if (props.edit) startEdit(props.edit.text);
  }, [props.edit]);
  const cancelEdit = () => {
    setEditing(null);
    setText("");
  };
  const send = () => {
    const t = text.trim();
    if (!t) return;
    if (props.onSend(t)) {
      setText("");
      setMention(null);
      setEditing(null);
    }
  };
  return (
    <div class={"composer" + (editing !== null ? " editing" : "")}>
      {props.warning}
      {editing !== null && (
        <div class="edit-note" data-testid="edit-note">
          编辑已发送的消息，发送后作为新请求（原消息保留）。
          <button type="button" class="link" onClick={cancelEdit}>
            取消（Esc）
          </button>
        </div>
      )}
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
        id="composer"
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
              e.preventDefault();
              setMention(null);
              return;
            }
          }
          if (e.key === "Escape" && editing !== null) {
            e.preventDefault();
            cancelEdit();
            return;
          }
          // ArrowUp in an empty box: the last sent message, to edit.
          if (e.key === "ArrowUp" && !(e.target as HTMLTextAreaElement).value && !e.shiftKey && !e.altKey && !e.ctrlKey && !e.metaKey) {
            const last = props.lastSent?.();
            if (last) {
              e.preventDefault();
              startEdit(last);
            }
            return;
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
