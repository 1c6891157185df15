// @member completion in the composer.

export interface MentionQuery {
  /** Index of the "@". */
  start: number;
  query: string;
}

/** The mention being typed at the caret: an "@" at the start or after white space. */
export function mentionAt(text: string, caret: number): MentionQuery | null {
  let i = caret - 1;
  while (i >= 0 && !/\s/.test(text[i]) && text[i] !== "@") i--;
  if (i < 0 || text[i] !== "@") return null;
  if (i > 0 && !/\s/.test(text[i - 1])) return null;
  return { start: i, query: text.slice(i + 1, caret) };
}

export function matchMembers(members: string[], query: string): string[] {
  const q = query.toLowerCase();
  const starts = members.filter((m) => m.toLowerCase().startsWith(q));
  const inner = members.filter((m) => !m.toLowerCase().startsWith(q) && m.toLowerCase().includes(q));
  return starts.concat(inner);
}

/** Replaces the typed mention with "@name " and returns the new text and caret. */
export function applyMention(text: string, caret: number, m: MentionQuery, name: string): { text: string; caret: number } {
  const insert = "@" + name + " ";
  const rest = text.slice(caret).replace(/^\S*/, "");
  const out = text.slice(0, m.start) + insert + rest.replace(/^ /, "");
  return { text: out, caret: m.start + insert.length };
}
