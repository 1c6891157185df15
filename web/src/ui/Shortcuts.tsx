// The keyboard shortcuts and the list of them: `?` (outside a text field)
// shows it, so does the help button in the menu.
import { Fragment } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { useDialog } from "./dialog";
import { X } from "./icons";

export const SHORTCUTS: [string, string][] = [
  ["Enter", "发送消息（Shift+Enter 换行）"],
  ["Esc", "停止正在进行的回复（对话框打开时先关闭对话框）"],
  ["↑", "在空的输入框里：编辑上一条消息，作为新请求发送"],
  ["Ctrl+K / ⌘K", "搜索所有房间的对话与文档"],
  ["@", "提及成员，↑↓ 选择，Enter 确认"],
  ["?", "显示这份快捷键列表"],
];

const typing = (el: Element | null) =>
  !!el &&
  (el instanceof HTMLInputElement ||
    el instanceof HTMLTextAreaElement ||
    el instanceof HTMLSelectElement ||
    (el as HTMLElement).isContentEditable);

function ShortcutsDialog({ onClose }: { onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useDialog(box, onClose);
  return (
    <div class="search-scrim" onClick={onClose}>
      <div
        class="shortcuts-dialog"
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-label="快捷键"
        data-testid="shortcuts-dialog"
        onClick={(e) => e.stopPropagation()}
      >
        <div class="row">
          <h3>快捷键</h3>
          <button class="icon-btn" onClick={onClose} aria-label="关闭">
            <X size={16} />
          </button>
        </div>
        <dl>
          {SHORTCUTS.map(([k, what]) => (
            <Fragment key={k}>
              <dt>
                <kbd>{k}</kbd>
              </dt>
              <dd>{what}</dd>
            </Fragment>
          ))}
        </dl>
      </div>
    </div>
  );
}

/** The `?` key and a help button that open the list. */
export function ShortcutsHelp() {
  const [open, setOpen] = useState(false);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "?" && !e.ctrlKey && !e.metaKey && !e.altKey && !typing(document.activeElement)) {
        e.preventDefault();
        setOpen(true);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  return (
    <>
      <button type="button" class="link help-button" onClick={() => setOpen(true)} data-testid="shortcuts-button">
        快捷键 ?
      </button>
      {open && <ShortcutsDialog onClose={() => setOpen(false)} />}
    </>
  );
}
