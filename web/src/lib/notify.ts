// Toast notifications: every API failure ends up here with its text.

export interface Toast {
  id: number;
  kind: "error" | "ok" | "info";
  text: string;
}

type Listener = (toasts: Toast[]) => void;
let toasts: Toast[] = [];
let next = 1;
const listeners = new Set<Listener>();

function publish() {
  for (const l of listeners) l(toasts);
}

export function notify(text: string, kind: Toast["kind"] = "info", ms = kind === "error" ? 8000 : 3000) {
  const t = { id: next++, kind, text };
  toasts = toasts.concat(t).slice(-5);
  publish();
  setTimeout(() => dismiss(t.id), ms);
}

export function dismiss(id: number) {
  toasts = toasts.filter((t) => t.id !== id);
  publish();
}

export function subscribe(l: Listener): () => void {
  listeners.add(l);
  l(toasts);
  return () => listeners.delete(l);
}

/** Runs an API call; a failure is shown and gives undefined. */
export async function attempt<T>(p: Promise<T>, ok?: string): Promise<T | undefined> {
  try {
    const v = await p;
    if (ok) notify(ok, "ok");
    return v;
  } catch (e) {
    notify((e as Error).message, "error");
    return undefined;
  }
}
