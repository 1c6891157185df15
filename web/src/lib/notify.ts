// Toast notifications: every API failure ends up here, as a sentence in the
// user's terms with the server's text under it.

import { explain } from "./errors";

export interface Toast {
  id: number;
  kind: "error" | "ok" | "info";
  text: string;
  detail?: string;
}

type Listener = (toasts: Toast[]) => void;
let toasts: Toast[] = [];
let next = 1;
const listeners = new Set<Listener>();

function publish() {
  for (const l of listeners) l(toasts);
}

const timers = new Map<number, ReturnType<typeof setTimeout>>();

/** Shows a toast; the same message already shown stays one toast, shown for longer. */
export function notify(text: string, kind: Toast["kind"] = "info", ms = kind === "error" ? 12000 : 3000, detail?: string) {
  const same = toasts.find((t) => t.text === text && t.kind === kind && t.detail === detail);
  const t = same ?? { id: next++, kind, text, detail };
  if (!same) {
    toasts = toasts.concat(t).slice(-5);
    publish();
  }
  clearTimeout(timers.get(t.id));
  timers.set(
    t.id,
    setTimeout(() => dismiss(t.id), ms),
  );
}

/** Shows a failure: the explained sentence, the server's text as detail. A
 * missing access token is not shown: the page asks for the token instead. */
export function notifyError(e: unknown) {
  if ((e as { status?: number })?.status === 401) return;
  const x = explain((e as Error)?.message ?? String(e));
  notify(x.text, "error", undefined, x.detail);
}

export function dismiss(id: number) {
  clearTimeout(timers.get(id));
  timers.delete(id);
  toasts = toasts.filter((t) => t.id !== id);
  publish();
}

/** The failures of a lost connection ("连不上 Orvanta 服务器", "连接已断开…"): gone once it is back. */
export function dismissConnectionErrors() {
  for (const t of toasts) if (t.kind === "error" && /^(连不上 Orvanta 服务器|连接已断开)/.test(t.text)) dismiss(t.id);
}

export function subscribe(l: Listener): () => void {
  listeners.add(l);
  l(toasts);
  return () => listeners.delete(l);
}

/**
 * Runs an API call whose answer is used; a failure is shown and gives
 * undefined. For calls whose answer may be empty use `done`.
 */
export async function attempt<T>(p: Promise<T>, ok?: string): Promise<T | undefined> {
  try {
    const v = await p;
    if (ok) notify(ok, "ok");
    return v;
  } catch (e) {
    notifyError(e);
    return undefined;
  }
}

/** Runs an API call for its effect: true on any 2xx answer, empty body included. */
export async function done(p: Promise<unknown>, ok?: string): Promise<boolean> {
  try {
    await p;
    if (ok) notify(ok, "ok");
    return true;
  } catch (e) {
    notifyError(e);
    return false;
  }
}
