// Paging through a room's stored messages, which the server serves oldest
// first by limit and offset. The newest page needs the count, found by
// exponential then binary search with one-row probes.

export type FetchPage<T> = (limit: number, offset: number) => Promise<T[]>;

export async function countRows<T>(fetch: FetchPage<T>, hint = 0): Promise<number> {
  const exists = async (i: number) => (await fetch(1, i)).length > 0;
  // Grow until an index is missing: the count lies in [lo, hi - 1].
  let lo = 0;
  let hi = Math.max(1, hint);
  while (await exists(hi - 1)) {
    lo = hi;
    hi *= 2;
  }
  // The count is the first missing index; index hi - 1 is missing.
  let h = hi - 1;
  while (lo < h) {
    const mid = Math.floor((lo + h) / 2);
    if (await exists(mid)) lo = mid + 1;
    else h = mid;
  }
  return lo;
}

/** The newest `page` rows and the offset of the first one. */
export async function latestPage<T>(fetch: FetchPage<T>, page: number): Promise<{ rows: T[]; offset: number }> {
  const first = await fetch(page, 0);
  if (first.length < page) return { rows: first, offset: 0 };
  const n = await countRows(fetch, page);
  const offset = Math.max(0, n - page);
  return { rows: await fetch(page, offset), offset };
}

/** The page before `offset`. */
export async function olderPage<T>(fetch: FetchPage<T>, offset: number, page: number): Promise<{ rows: T[]; offset: number }> {
  if (offset <= 0) return { rows: [], offset: 0 };
  const start = Math.max(0, offset - page);
  return { rows: await fetch(offset - start, start), offset: start };
}
