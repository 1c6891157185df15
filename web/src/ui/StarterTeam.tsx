import { useState } from "preact/hooks";
import { api } from "../lib/api";
import { attempt, notify } from "../lib/notify";
import { STARTER_TEAM, starterFiles, starterZip } from "../lib/starterTeam";

/** Writes each knowledge file of the starter team that the installed team lacks. */
async function ensureKnowledge() {
  const have = new Set(await api.knowledge(STARTER_TEAM));
  const prefix = STARTER_TEAM + "/knowledge/";
  for (const [p, text] of Object.entries(starterFiles())) {
    const name = p.slice(prefix.length);
    if (p.startsWith(prefix) && !name.includes("/") && !have.has(name)) await api.writeKnowledge(STARTER_TEAM, name, text);
  }
}

/**
 * The first run's one click: installs the starter team that ships with the
 * client through the ordinary ZIP install, then tells the page.
 */
export function StarterTeamButton({ onInstalled }: { onInstalled: (team: string) => void | Promise<void> }) {
  const [busy, setBusy] = useState(false);
  const install = async () => {
    setBusy(true);
    const r = await attempt(api.installZip(starterZip()));
    // The team's knowledge is part of the install: what the archive left out is written.
    if (r) await attempt(ensureKnowledge());
    setBusy(false);
    if (!r) return;
    notify("入门写作小组已安装", "ok");
    await onInstalled(STARTER_TEAM);
  };
  return (
    <button class="primary" data-testid="install-starter" disabled={busy} onClick={install}>
      {busy ? "安装中…" : "安装入门写作小组"}
    </button>
  );
}
