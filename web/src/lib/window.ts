// The part of a long conversation that is rendered: at most WINDOW_MAX items
// in a row, moved by WINDOW_STEP as the user scrolls. Items outside it are
// not in the DOM, so a long room costs what a short one does. Pure: the
// conversation keeps one window and asks these functions how it moves.

export const WINDOW_MAX = 150;
export const WINDOW_STEP = 50;

export interface ItemWindow {
  /** Index of the first rendered item. */
  start: number;
  /** Index after the last rendered item; -1: up to the newest item (the window follows). */
  end: number;
  /** The key of items[0] when the window was last settled: older items put before shift it. */
  first?: string;
}

/** The newest items: one step of them, so a jump to the newest renders little at once. */
export const tailWindow = (n: number): ItemWindow => ({ start: Math.max(0, n - WINDOW_STEP), end: -1 });

/**
 * The window over a new item list. Older items put in front move it by
 * their count, so the same items stay rendered; an unknown list starts at
 * the newest items. A window that follows the newest items while the view
 * sticks to the bottom drops the oldest ones beyond the bound.
 */
export function settle(w: ItemWindow, keys: (i: number) => string | undefined, n: number, sticking: boolean): ItemWindow {
  let { start, end } = w;
  const first = n ? keys(0) : undefined;
  if (w.first !== undefined && first !== w.first) {
    let at = -1;
    for (let i = 0; i < n; i++) {
      if (keys(i) === w.first) {
        at = i;
        break;
      }
    }
    if (at < 0) return { ...tailWindow(n), first };
    start += at;
    if (end >= 0) end += at;
  }
  if (end >= n) end = -1;
  if (end < 0 && sticking && n - start > WINDOW_MAX + WINDOW_STEP) start = n - WINDOW_MAX;
  start = Math.max(0, Math.min(start, n));
  return start === w.start && end === w.end && first === w.first ? w : { start, end, first };
}

/** Renders older items (scrolled to the top); the newest rendered ones beyond the bound are dropped. */
export function revealOlder(w: ItemWindow, n: number): ItemWindow {
  if (w.start <= 0) return w;
  const start = Math.max(0, w.start - WINDOW_STEP);
  const end = w.end < 0 ? n : w.end;
  return { ...w, start, end: end - start > WINDOW_MAX ? start + WINDOW_MAX : w.end };
}

/** Renders newer items (scrolled to the bottom of a window that does not reach the newest). */
export function revealNewer(w: ItemWindow, n: number): ItemWindow {
  if (w.end < 0) return w;
  const end = Math.min(n, w.end + WINDOW_STEP);
  const start = end - w.start > WINDOW_MAX ? end - WINDOW_MAX : w.start;
  return { ...w, start, end: end >= n ? -1 : end };
}
