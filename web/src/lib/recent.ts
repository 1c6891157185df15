// Rooms in order of recent use: the time each room was last opened or
// written to in this browser, kept in local storage.

const KEY = "orvanta.recentRooms";

function read(): Record<string, number> {
  try {
    const v = JSON.parse(localStorage.getItem(KEY) ?? "{}");
    return v && typeof v === "object" ? v : {};
  } catch {
    return {};
  }
}

export function touchRoom(id: string, now = Date.now()) {
  try {
    localStorage.setItem(KEY, JSON.stringify({ ...read(), [id]: now }));
  } catch {
    /* storage full or off: the order falls back to names */
  }
}

/** Most recently used first, then by name. */
export function byRecentUse<T extends { id: string }>(rooms: T[], used: Record<string, number> = read()): T[] {
  return rooms.slice().sort((a, b) => (used[b.id] ?? 0) - (used[a.id] ?? 0) || a.id.localeCompare(b.id));
}

/** The rooms a filter text and a status keep: the text matches name, id or team. */
export function filterRooms<T extends { id: string; name: string; team: string; status: string }>(
  rooms: T[],
  text: string,
  status: string,
): T[] {
  const q = text.trim().toLowerCase();
  return rooms.filter(
    (r) => (!status || r.status === status) && (!q || [r.id, r.name, r.team].some((f) => (f ?? "").toLowerCase().includes(q))),
  );
}

/** A room's unsent draft, kept per room. */
const DRAFT = "orvanta.draft.";
export function loadDraft(room: string): string {
  try {
    return localStorage.getItem(DRAFT + room) ?? "";
  } catch {
    return "";
  }
}
export function saveDraft(room: string, text: string) {
  try {
    if (text) localStorage.setItem(DRAFT + room, text);
    else localStorage.removeItem(DRAFT + room);
  } catch {
    /* not kept */
  }
}
