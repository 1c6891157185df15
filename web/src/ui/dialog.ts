// A modal dialog's keyboard: focus moves into it when it opens and stays
// inside (Tab and Shift+Tab wrap), Esc closes it, and on close the focus goes
// back to where it was (to the message box when that is gone).
import type { RefObject } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** Focus back on `el` when it is still on the page, else in the message box. */
export function restoreFocus(el: Element | null) {
  const target = el instanceof HTMLElement && el.isConnected && el !== document.body ? el : document.getElementById("composer");
  target?.focus();
}

export function useDialog(box: RefObject<HTMLElement>, onClose: () => void, opts: { restore?: boolean } = {}) {
  const close = useRef(onClose);
  close.current = onClose;
  // At once after the render: a key pressed as soon as the dialog shows is its own.
  useLayoutEffect(() => {
    const before = document.activeElement;
    const el = box.current;
    if (el && !el.contains(document.activeElement)) el.querySelector<HTMLElement>(FOCUSABLE)?.focus();
    const onKey = (e: KeyboardEvent) => {
      const root = box.current;
      if (!root) return;
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopImmediatePropagation();
        close.current();
        return;
      }
      if (e.key !== "Tab") return;
      const items = Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((x) => x.offsetParent !== null);
      if (items.length === 0) return;
      const first = items[0];
      const last = items[items.length - 1];
      const inside = root.contains(document.activeElement);
      if (e.shiftKey && (document.activeElement === first || !inside)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (document.activeElement === last || !inside)) {
        e.preventDefault();
        first.focus();
      }
    };
    // Capture: the dialog's Esc is not also the page's (stopping a reply).
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      // Unless the dialog's action already put the focus somewhere (a message it opened).
      const now = document.activeElement;
      const moved = now && now !== document.body && !(el && el.contains(now));
      if (opts.restore !== false && !moved) restoreFocus(before);
    };
  }, []);
}
