// The texts of a model's reasoning block and of a retry notice. Pure.

/** The block's heading: "思考中…" while it streams, then how long it took. */
export function reasoningLabel(streaming: boolean, durationMs?: number): string {
  if (streaming) return "思考中…";
  if (!durationMs || durationMs <= 0) return "已思考";
  return `已思考 ${Math.max(1, Math.round(durationMs / 1000))} 秒`;
}

/** A model call being tried again: "模型繁忙，重试中 (1/2)…". */
export function retryText(retry: number, maxRetries: number): string {
  return `模型繁忙，重试中 (${retry}/${maxRetries})…`;
}

/** The stored row's title holds the seconds the reasoning took. */
export function storedDurationMs(title?: string): number | undefined {
  const s = Number(title);
  return Number.isFinite(s) && s > 0 ? s * 1000 : undefined;
}
