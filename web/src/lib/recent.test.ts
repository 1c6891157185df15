import { describe, expect, it } from "vitest";
import { byRecentUse, filterRooms } from "./recent";

const room = (id: string, team = "", status = "pending") => ({ id, name: id, team, status });

describe("the room list", () => {
  it("puts recently used rooms first, the rest by name", () => {
    const rooms = ["b", "a", "c", "d"].map((id) => room(id));
    expect(byRecentUse(rooms, { c: 5, d: 9 }).map((r) => r.id)).toEqual(["d", "c", "a", "b"]);
  });
  it("filters by name, id or team, and by status", () => {
    const rooms = [room("novel", "writers"), room("site", "web", "working"), room("notes")];
    const cases: [string, string, string[]][] = [
      ["", "", ["novel", "site", "notes"]],
      ["no", "", ["novel", "notes"]],
      ["WRIT", "", ["novel"]],
      ["", "working", ["site"]],
      ["no", "working", []],
    ];
    for (const [text, status, want] of cases) expect(filterRooms(rooms, text, status).map((r) => r.id)).toEqual(want);
  });
});
