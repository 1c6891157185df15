// Colours of rooms and avatars.

/**
 * Room colours are kept with their "#"; rooms made by older clients hold bare
 * hex digits, shown too. Anything else ("#", a name, a broken value) is refused:
 * the caller falls back to a colour of its own.
 */
export function cssColor(c?: string): string | undefined {
  const m = /^#?([0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})$/i.exec(c?.trim() ?? "");
  return m ? "#" + m[1] : undefined;
}

/** The letter colour that reads best on a background colour ("#rgb" or "#rrggbb"): black or white. */
export function inkOn(bg: string): string {
  const m = /^#?([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(bg);
  if (!m) return "#fff";
  const hex = m[1].length === 3 ? [...m[1]].map((c) => c + c).join("") : m[1];
  const lin = (i: number) => {
    const c = parseInt(hex.slice(i, i + 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  const l = 0.2126 * lin(0) + 0.7152 * lin(2) + 0.0722 * lin(4);
  // White's contrast (1.05 / (l + 0.05)) against black's ((l + 0.05) / 0.05).
  return 1.05 / (l + 0.05) >= (l + 0.05) / 0.05 ? "#fff" : "#111";
}
