// The load / attempt / set pattern of the pages: a value fetched from the
// server, shown as it stands, fetched again on demand. A failure is shown as
// a toast (attempt) and keeps the value it had.

import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { attempt } from "../lib/notify";

export function useLoad<T>(load: () => Promise<T>, initial: T, deps: unknown[] = []): [T, () => Promise<void>, (v: T) => void] {
  const [value, setValue] = useState<T>(initial);
  const fn = useRef(load);
  fn.current = load;
  // An answer to an older request is not shown over a newer one.
  const gen = useRef(0);
  const reload = useCallback(async () => {
    const g = ++gen.current;
    const v = await attempt(fn.current());
    if (v !== undefined && g === gen.current) setValue(v);
  }, []);
  useEffect(() => {
    void reload();
  }, deps);
  return [value, reload, setValue];
}
