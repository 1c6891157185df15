import { memo } from "preact/compat";
import { render } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { copyText } from "../lib/clipboard";
import { cssColor, inkOn } from "../lib/color";
import { highlightElement, languageOf } from "../lib/highlight";
import { BlockRenderer } from "../lib/markdown";
import { dismiss, subscribe, type Toast } from "../lib/notify";
import { setDirty } from "../lib/unsaved";
import { Check, Copy, X } from "./icons";

const Block = memo(function Block({ html }: { html: string }) {
  return <div class="md-block" dangerouslySetInnerHTML={{ __html: html }} />;
});

/**
 * Finished blocks in groups, so a long reply's re-render compares a few
 * groups rather than every block. Entries of `blocks` never change once
 * appended within an epoch: a group of the same epoch and range is
 * unchanged.
 */
const GROUP = 32;
const Blocks = memo(
  function Blocks({ blocks, start, end }: { blocks: string[]; start: number; end: number; epoch: number }) {
    const out = [];
    for (let i = start; i < end; i++) out.push(<Block key={i} html={blocks[i]} />);
    return <div class="md-group">{out}</div>;
  },
  (a, b) => a.epoch === b.epoch && a.start === b.start && a.end === b.end,
);

/** The language a code block's fence named ("language-ts" → "ts"). */
const fenceLanguage = (code: Element) => /(?:^|\s)language-([\w+#.-]+)/.exec(code.className)?.[1] ?? "";

/**
 * Gives the code blocks of newly finished blocks a header (language, copy button)
 * and highlighting, once each. The header is built here, never from the
 * rendered text.
 */
function enhanceCode(blocks: Element[]) {
  for (const block of blocks)
    for (const code of block.querySelectorAll<HTMLElement>("pre > code:not([data-enhanced])")) {
      code.dataset.enhanced = "1";
      const pre = code.parentElement!;
      const lang = fenceLanguage(code);
      const wrap = document.createElement("div");
      wrap.className = "code-block";
      const head = document.createElement("div");
      head.className = "code-head";
      const label = document.createElement("span");
      label.className = "code-lang";
      label.textContent = lang || "text";
      const btn = document.createElement("button");
      btn.type = "button";
      btn.className = "code-copy";
      btn.setAttribute("aria-label", "复制代码");
      btn.title = "复制代码";
      render(
        <>
          <Copy size={14} />
          <span>复制</span>
        </>,
        btn,
      );
      head.append(label, btn);
      pre.replaceWith(wrap);
      wrap.append(head, pre);
      // A very long block is shown cut, with a button that shows all of it.
      const lines = (code.textContent ?? "").replace(/\n$/, "").split("\n").length;
      if (lines > CODE_CUT_LINES) {
        wrap.classList.add("code-cut");
        const more = document.createElement("button");
        more.type = "button";
        more.className = "more code-more";
        more.dataset.testid = "code-more";
        more.textContent = `展开全部代码（共 ${lines} 行）`;
        wrap.append(more);
      }
      const known = languageOf(lang);
      if (known) setTimeout(() => void highlightElement(code, known), 0);
    }
}

/** Code blocks longer than this are shown cut until asked. */
export const CODE_CUT_LINES = 40;

async function onCodeCopy(e: MouseEvent) {
  const more = (e.target as HTMLElement).closest?.(".code-more");
  if (more) {
    more.closest(".code-block")?.classList.remove("code-cut");
    more.remove();
    return;
  }
  const btn = (e.target as HTMLElement).closest?.(".code-copy") as HTMLButtonElement | null;
  if (!btn) return;
  const code = btn.closest(".code-block")?.querySelector("pre > code");
  if (!code) return;
  const ok = await copyText((code.textContent ?? "").replace(/\n$/, ""));
  const span = btn.querySelector("span");
  if (span) {
    span.textContent = ok ? "已复制" : "复制失败";
    setTimeout(() => (span.textContent = "复制"), 1500);
  }
}

/**
 * Rendered Markdown. While `streaming`, only the open block at the end is
 * rendered again; finished blocks are rendered once and kept in the DOM.
 */
export function Markdown({ text, class: cls, streaming = false }: { text: string; class?: string; streaming?: boolean }) {
  const renderer = useRef<BlockRenderer | null>(null);
  if (!renderer.current) renderer.current = new BlockRenderer();
  const r = renderer.current;
  r.update(text, !streaming);
  const done = r.done;
  const box = useRef<HTMLDivElement>(null);
  // Only blocks finished since the last time are looked at.
  const enhanced = useRef(0);
  const enhancedEpoch = useRef(0);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const blocks = el.querySelectorAll(":scope > .md-group > .md-block");
    // A replaced text starts again (code already enhanced is marked as such).
    if (enhancedEpoch.current !== r.epoch || blocks.length < enhanced.current) enhanced.current = 0;
    enhancedEpoch.current = r.epoch;
    enhanceCode(Array.prototype.slice.call(blocks, enhanced.current));
    enhanced.current = blocks.length;
  }, [done]);
  return (
    <div class={"md " + (cls ?? "")} ref={box} onClick={onCodeCopy}>
      {Array.from({ length: Math.ceil(done.length / GROUP) }, (_, g) => (
        <Blocks key={g} blocks={done} start={g * GROUP} end={Math.min(done.length, (g + 1) * GROUP)} epoch={r.epoch} />
      ))}
      {r.tail && <div class="md-tail" dangerouslySetInnerHTML={{ __html: r.tail }} />}
    </div>
  );
}

/** A small button that copies a text, showing that it did. */
export function CopyButton({ text, label = "复制" }: { text: string; label?: string }) {
  const [copied, setCopied] = useState(false);
  return (
    <button
      type="button"
      class="icon-btn copy-msg"
      aria-label={label}
      title={label}
      onClick={async () => {
        if (await copyText(text)) {
          setCopied(true);
          setTimeout(() => setCopied(false), 1500);
        }
      }}
    >
      {copied ? <Check size={14} /> : <Copy size={14} />}
    </button>
  );
}

const PALETTE = ["#5865F2", "#3BA55C", "#FAA61A", "#ED4245", "#9B59B6", "#1ABC9C", "#E67E22", "#EB459E", "#607D8B"];

export function colorOf(name: string): string {
  let h = 0;
  for (const ch of name) h = (h * 31 + (ch.codePointAt(0) ?? 0)) >>> 0;
  return PALETTE[h % PALETTE.length];
}

export function Avatar({ name, color, size = 32 }: { name: string; color?: string; size?: number }) {
  const letter = [...(name || "?")][0]?.toUpperCase() ?? "?";
  const bg = cssColor(color) || colorOf(name);
  return (
    <span
      class="avatar"
      style={{ background: bg, color: inkOn(bg), width: size + "px", height: size + "px", fontSize: size * 0.45 + "px" }}
    >
      {letter}
    </span>
  );
}

const STATUS_TEXT: Record<string, string> = { pending: "空闲", thinking: "思考中", working: "工作中", waiting: "待批准" };

export function StatusPill({ status }: { status: string }) {
  return <span class={"pill status-" + status}>{STATUS_TEXT[status] ?? status}</span>;
}

export function ModePill({ mode }: { mode: string }) {
  return <span class={"pill mode-" + mode}>{mode === "build" ? "Build" : "Plan"}</span>;
}

export function Toasts() {
  const [list, setList] = useState<Toast[]>([]);
  useEffect(() => subscribe(setList), []);
  return (
    <div class="toasts" role="status" aria-live="polite">
      {list.map((t) => (
        <div key={t.id} class={"toast toast-" + t.kind} data-testid={"toast-" + t.kind}>
          <div class="toast-row">
            <span class="toast-text">{t.text}</span>
            <button type="button" class="icon-btn toast-close" aria-label="关闭" onClick={() => dismiss(t.id)}>
              <X size={14} />
            </button>
          </div>
          {t.detail && (
            <div class="toast-detail">
              服务器原文：<code>{t.detail}</code>
            </div>
          )}
        </div>
      ))}
    </div>
  );
}

/** A text editor with a save button that knows whether it has changes; unsaved changes are guarded. */
export function TextEditor(props: {
  value: string;
  onSave: (text: string) => Promise<unknown>;
  onCancel?: () => void;
  rows?: number;
  label?: string;
}) {
  const [text, setText] = useState(props.value);
  const [busy, setBusy] = useState(false);
  const owner = useRef({}).current;
  // A new text from outside replaces the draft; the first render's does not
  // (its effect may run after the user already typed, on a busy machine).
  const shown = useRef(props.value);
  useEffect(() => {
    if (props.value === shown.current) return;
    shown.current = props.value;
    setText(props.value);
  }, [props.value]);
  const dirty = text !== props.value;
  useEffect(() => {
    setDirty(owner, dirty);
  }, [dirty]);
  useEffect(() => () => setDirty(owner, false), []);
  const save = async () => {
    setBusy(true);
    try {
      await props.onSave(text);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="editor">
      <textarea
        aria-label={props.label ?? "编辑"}
        rows={props.rows ?? 18}
        value={text}
        spellcheck={false}
        onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
        onKeyDown={(e) => {
          if ((e.ctrlKey || e.metaKey) && e.key === "s") {
            e.preventDefault();
            void save();
          }
        }}
      />
      <div class="row">
        <button class="primary" disabled={busy || !dirty} onClick={save}>
          {busy ? "保存中…" : "保存"}
        </button>
        {props.onCancel && <button onClick={props.onCancel}>取消</button>}
        <span class="muted" data-testid="save-state">
          {dirty ? "未保存的修改" : "已保存"} · Ctrl+S
        </span>
      </div>
    </div>
  );
}

export function Empty({ children }: { children: preact.ComponentChildren }) {
  return <div class="empty">{children}</div>;
}

/** A file picker whose words are the page's own ("选择文件", the chosen name), not the browser's. */
export function FileInput({
  label,
  accept,
  file,
  onFile,
}: {
  label: string;
  accept?: string;
  file: File | null;
  onFile: (f: File | null) => void;
}) {
  return (
    <span class="file-input">
      <input
        type="file"
        class="sr-only"
        accept={accept}
        aria-label={label}
        onChange={(e) => onFile((e.target as HTMLInputElement).files?.[0] ?? null)}
      />
      <span class="file-button" aria-hidden="true">
        选择文件
      </span>
      <span class="muted small">{file ? file.name : "未选择文件"}</span>
    </span>
  );
}
