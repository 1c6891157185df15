// The search box over all rooms: Ctrl+K (or ⌘K) opens it; a hit opens its
// room at the message (the history around it loaded, the message marked)
// or the document in the workspace.
import { useEffect, useRef, useState } from "preact/hooks";
import { ApiError } from "../lib/api";
import { insight, requestFocus, type SearchHit } from "../lib/insight";
import { roomHref } from "../lib/route";
import { useDialog } from "./dialog";
import { FileText, X } from "./icons";

export function openHit(h: SearchHit) {
  requestFocus(h.kind === "message" ? { room: h.room, messageId: h.message_id, position: h.position } : { room: h.room, file: h.filename });
  const href = roomHref(h.room);
  if (location.hash !== href) location.hash = href;
}

export function SearchBox() {
  const [open, setOpen] = useState(false);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "k") {
        e.preventDefault();
        setOpen(true);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  return open ? <SearchDialog onClose={() => setOpen(false)} /> : null;
}

function SearchDialog({ onClose }: { onClose: () => void }) {
  const [q, setQ] = useState("");
  const [hits, setHits] = useState<SearchHit[]>([]);
  const [error, setError] = useState("");
  const [sel, setSel] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const seq = useRef(0);
  useDialog(box, onClose);
  useEffect(() => input.current?.focus(), []);

  // Each keystroke asks again; an answer to an older text is dropped.
  useEffect(() => {
    const text = q.trim();
    const n = ++seq.current;
    if (!text) {
      setHits([]);
      setError("");
      return;
    }
    const t = setTimeout(async () => {
      try {
        const r = await insight.search(text);
        if (n !== seq.current) return;
        setHits(r.hits);
        setError("");
        setSel(0);
      } catch (e) {
        if (n !== seq.current) return;
        setHits([]);
        setError(e instanceof ApiError ? e.message : String(e));
      }
    }, 150);
    return () => clearTimeout(t);
  }, [q]);

  const choose = (h: SearchHit) => {
    onClose();
    openHit(h);
  };
  return (
    <div class="search-scrim" onClick={onClose} data-testid="search-dialog">
      <div class="search-box" ref={box} role="dialog" aria-modal="true" aria-label="搜索" onClick={(e) => e.stopPropagation()}>
        <div class="search-input">
          <input
            ref={input}
            value={q}
            placeholder="搜索所有房间的对话与文档…（引号内为短语，-词 排除，词* 前缀）"
            data-testid="search-input"
            onInput={(e) => setQ((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === "ArrowDown") {
                e.preventDefault();
                setSel(Math.min(sel + 1, hits.length - 1));
              }
              if (e.key === "ArrowUp") {
                e.preventDefault();
                setSel(Math.max(sel - 1, 0));
              }
              if (e.key === "Enter" && hits[sel]) choose(hits[sel]);
            }}
          />
          <button class="icon-btn" onClick={onClose} aria-label="关闭搜索">
            <X size={16} />
          </button>
        </div>
        {error && <div class="muted search-error">{error}</div>}
        <ul class="search-hits">
          {hits.map((h, i) => (
            <li key={h.kind + (h.message_id ?? h.room + "/" + h.filename)} class={i === sel ? "sel" : ""}>
              <button
                data-testid="search-hit"
                data-room={h.room}
                data-kind={h.kind}
                onClick={() => choose(h)}
                onMouseEnter={() => setSel(i)}
              >
                <div class="meta">
                  <b>{h.room}</b>
                  {h.kind === "document" ? (
                    <span>
                      {" "}
                      · <FileText size={12} /> {h.filename}
                    </span>
                  ) : (
                    <span> · {h.agent}</span>
                  )}
                  <span class="muted"> · {h.time}</span>
                </div>
                {/* The server escapes the text and adds only <mark>. */}
                <div class="snippet" dangerouslySetInnerHTML={{ __html: h.snippet }} />
              </button>
            </li>
          ))}
          {q.trim() && !error && hits.length === 0 && <li class="muted empty">没有找到</li>}
        </ul>
      </div>
    </div>
  );
}
