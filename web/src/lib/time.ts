// Times as the client shows them, in one format everywhere: local
// "YYYY-MM-DD HH:MM". Stored times are UTC "YYYY-MM-DD HH:MM:SS"; live ones
// ISO texts.

/** Milliseconds since the epoch; NaN for an empty or unreadable text. */
export function parseTime(s?: string): number {
  if (!s) return NaN;
  return new Date(s.includes("T") || s.endsWith("Z") ? s : s.replace(" ", "T") + "Z").getTime();
}

const pad = (n: number) => String(n).padStart(2, "0");

/** The shown form of a stored or live time; "" when it cannot be read. */
export function formatTime(s?: string): string {
  const t = parseTime(s);
  if (isNaN(t)) return "";
  const d = new Date(t);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/** A duration in seconds, the one unit of the run record and the tool calls: "0.04 s", "2.4 s", "65 s". */
export function durationText(ms: number): string {
  const s = Math.max(0, ms) / 1000;
  if (s < 1) return s.toFixed(2) + " s";
  if (s < 60) return s.toFixed(1) + " s";
  return Math.round(s) + " s";
}
