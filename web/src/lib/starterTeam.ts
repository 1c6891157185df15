/// <reference types="vite/client" />
import { strToU8, zipSync } from "fflate";

/**
 * The starter team from the repository's examples, built into the client so
 * that a first run can install it with one click: the same ZIP a user would
 * upload on the teams page, made in the browser.
 */
export const STARTER_TEAM = "starter-team";

/** What an empty room of the starter team offers to send first. */
export const STARTER_MESSAGE = "写一篇 600 字左右的短文：为什么值得每天散步。";

const files = import.meta.glob("../../../examples/starter-team/**/*", {
  query: "?raw",
  import: "default",
  eager: true,
}) as Record<string, string>;

/** The team's files by their path inside the archive ("starter-team/TEAM.md"). */
export function starterFiles(): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [p, text] of Object.entries(files)) {
    const at = p.indexOf("/examples/");
    out[p.slice(at + "/examples/".length)] = text;
  }
  return out;
}

export function starterZip(): File {
  const entries: Record<string, Uint8Array> = {};
  for (const [p, text] of Object.entries(starterFiles())) entries[p] = strToU8(text);
  return new File([zipSync(entries)], `${STARTER_TEAM}.zip`, { type: "application/zip" });
}

/** The first message a room's team suggests, if it has one. */
export function suggestedMessage(team: string | undefined): string {
  return team === STARTER_TEAM ? STARTER_MESSAGE : "";
}
