import { useState } from "preact/hooks";
import { api } from "../lib/api";
import { attempt, notify } from "../lib/notify";
import { STARTER_TEAM, starterZip } from "../lib/starterTeam";

/**
 * The first run's one click: installs the starter team that ships with the
 * client through the ordinary ZIP install, then tells the page.
 */
export function StarterTeamButton({ onInstalled }: { onInstalled: (team: string) => void | Promise<void> }) {
  const [busy, setBusy] = useState(false);
  const install = async () => {
    setBusy(true);
    const r = await attempt(api.installZip(starterZip()));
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
