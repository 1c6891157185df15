import { memo } from "preact/compat";
import { useEffect, useMemo, useState } from "preact/hooks";
import { renderMarkdown } from "../lib/markdown";
import { dismiss, subscribe, type Toast } from "../lib/notify";

export const Markdown = memo(function Markdown({ text, class: cls }: { text: string; class?: string }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  return <div class={"md " + (cls ?? "")} dangerouslySetInnerHTML={{ __html: html }} />;
});

const PALETTE = ["#5865F2", "#3BA55C", "#FAA61A", "#ED4245", "#9B59B6", "#1ABC9C", "#E67E22", "#EB459E", "#607D8B"];

export function colorOf(name: string): string {
  let h = 0;
  for (const ch of name) h = (h * 31 + (ch.codePointAt(0) ?? 0)) >>> 0;
  return PALETTE[h % PALETTE.length];
}

/** Room colours are kept with their "#"; rooms made by older clients hold bare hex digits, shown too. */
export function cssColor(c?: string): string | undefined {
  if (!c) return undefined;
  return /^[0-9a-f]{3,8}$/i.test(c) ? "#" + c : c;
}

export function Avatar({ name, color, size = 32 }: { name: string; color?: string; size?: number }) {
  const letter = [...(name || "?")][0]?.toUpperCase() ?? "?";
  return (
    <span class="avatar" style={{ background: cssColor(color) || colorOf(name), width: size + "px", height: size + "px", fontSize: size * 0.45 + "px" }}>
      {letter}
    </span>
  );
}

const STATUS_TEXT: Record<string, string> = { pending: "空闲", thinking: "思考中", working: "工作中" };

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
        <div key={t.id} class={"toast toast-" + t.kind} onClick={() => dismiss(t.id)} data-testid={"toast-" + t.kind}>
          {t.text}
        </div>
      ))}
    </div>
  );
}

/** A text editor with a save button that knows whether it has changes. */
export function TextEditor(props: {
  value: string;
  onSave: (text: string) => Promise<unknown>;
  onCancel?: () => void;
  rows?: number;
  label?: string;
}) {
  const [text, setText] = useState(props.value);
  const [busy, setBusy] = useState(false);
  useEffect(() => setText(props.value), [props.value]);
  const dirty = text !== props.value;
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
        <span class="muted">{dirty ? "未保存的修改" : "已保存"} · Ctrl+S</span>
      </div>
    </div>
  );
}

export function Empty({ children }: { children: preact.ComponentChildren }) {
  return <div class="empty">{children}</div>;
}
