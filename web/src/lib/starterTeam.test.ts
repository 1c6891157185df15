import { strFromU8, unzipSync } from "fflate";
import { describe, expect, it } from "vitest";
import { starterFiles, starterZip, suggestedMessage } from "./starterTeam";

describe("the built-in starter team", () => {
  it("unpacks to the team's files under one top folder, names and texts intact", async () => {
    const zip = unzipSync(new Uint8Array(await starterZip().arrayBuffer()));
    const got = Object.fromEntries(Object.entries(zip).map(([p, b]) => [p, strFromU8(b)]));
    expect(got).toEqual(starterFiles());
    for (const agent of ["lead", "planner", "writer", "critic"]) expect(got).toHaveProperty(`starter-team/agents/${agent}/AGENT.md`);
    expect(got["starter-team/TEAM.md"]).toMatch(/^---\nname: 入门写作小组\n/);
    expect(got["starter-team/knowledge/写作规范.md"]).toContain("#");
    expect(got["starter-team/skills/word-count/scripts/count.sh"]).toMatch(/^#!/);
  });

  it("suggests a first message only for its own rooms", () => {
    expect(suggestedMessage("starter-team")).not.toBe("");
    expect(suggestedMessage("other")).toBe("");
    expect(suggestedMessage(undefined)).toBe("");
  });
});
