import { useEffect, useRef, useState } from "preact/hooks";
import { agentEntries, api } from "../../lib/api";
import { attempt, done } from "../../lib/notify";
import { navigate, roomHref } from "../../lib/route";
import { byRecentUse, filterRooms } from "../../lib/recent";
import type { RoomInfo } from "../../lib/types";
import { Avatar, Empty, ModePill, StatusPill } from "../common";
import { StarterTeamButton } from "../StarterTeam";
import { useLoad } from "../useLoad";

export function RoomsPage({ rooms, reload }: { rooms: RoomInfo[]; reload: () => Promise<void> }) {
  const [name, setName] = useState("");
  const [team, setTeam] = useState("");
  const [master, setMaster] = useState("");
  const [members, setMembers] = useState<string[]>([]);
  const [color, setColor] = useState("#5865F2");
  const [teams, reloadTeams] = useLoad(api.teams, []);
  const [agents] = useLoad(async () => (await agentEntries()).agents, []);

  const create = async () => {
    const n = name.trim();
    // The server's create rewrites an existing room's room.md: ask first.
    if (
      rooms.some((r) => r.id === n) &&
      !confirm(`房间「${n}」已经存在。继续会用新的设置覆盖它的 room.md（主管、成员、团队、颜色），对话和工作区会保留。确定覆盖吗？`)
    )
      return;
    const r = await attempt(api.createRoom({ name: n, type: "project", master: team ? "" : master, members: team ? [] : members, color }));
    if (!r) return;
    if (team && !(await done(api.setRoomTeam(r.id, team)))) {
      await reload();
      return;
    }
    await reload();
    navigate(roomHref(r.id));
  };

  // After the first run's install the form is ready: the team chosen, a name
  // given, the create button next.
  const createButton = useRef<HTMLButtonElement>(null);
  // Focus waits for the render that enables the button.
  const focusCreate = useRef(false);
  useEffect(() => {
    if (!focusCreate.current || !createButton.current || createButton.current.disabled) return;
    focusCreate.current = false;
    createButton.current.focus();
  });
  const starterInstalled = async (id: string) => {
    await reloadTeams();
    setTeam(id);
    if (!name.trim()) {
      let n = "入门写作";
      for (let i = 2; rooms.some((r) => r.id === n); i++) n = `入门写作-${i}`;
      setName(n);
    }
    setShowCreate(true);
    focusCreate.current = true;
  };

  const [filter, setFilter] = useState("");
  const [status, setStatus] = useState("");
  const [showCreate, setShowCreate] = useState(true);
  const shown = filterRooms(byRecentUse(rooms), filter, status);
  const form = (
    <div class="card form" data-testid="create-room">
      <label>
        名称
        <input aria-label="房间名称" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} placeholder="例如 novel" />
      </label>
      <label>
        团队
        <select aria-label="团队" value={team} onChange={(e) => setTeam((e.target as HTMLSelectElement).value)}>
          <option value="">不绑定团队（手选智能体）</option>
          {teams.map((t) => (
            <option key={t.id} value={t.id}>
              {t.name} ({t.id})
            </option>
          ))}
        </select>
      </label>
      {teams.length === 0 && (
        <div class="first-run" data-testid="no-team-hint">
          <p class="muted small">
            还没有安装团队。房间需要一位主管才能回答：先安装一个团队，再创建绑定它的房间。入门写作小组随 Orvanta
            一起提供（一位主管、两位成员和一位审稿人），也可以到 <a href={"#/teams"}>团队</a> 页从 Git 或 ZIP 安装。
          </p>
          <StarterTeamButton onInstalled={starterInstalled} />
        </div>
      )}
      {!team && (
        <>
          <label>
            主管
            <select aria-label="主管" value={master} onChange={(e) => setMaster((e.target as HTMLSelectElement).value)}>
              <option value="">—</option>
              {agents.map((a) => (
                <option key={a} value={a}>
                  {a}
                </option>
              ))}
            </select>
          </label>
          <fieldset>
            <legend>成员</legend>
            {agents
              .filter((a) => a !== master)
              .map((a) => (
                <label key={a} class="check">
                  <input
                    type="checkbox"
                    checked={members.includes(a)}
                    onChange={(e) => setMembers((e.target as HTMLInputElement).checked ? [...members, a] : members.filter((m) => m !== a))}
                  />{" "}
                  {a}
                </label>
              ))}
            {agents.length === 0 && <span class="muted">没有独立的智能体，可在“智能体”页创建</span>}
          </fieldset>
        </>
      )}
      <label>
        颜色
        <input type="color" value={color} onInput={(e) => setColor((e.target as HTMLInputElement).value)} />
      </label>
      {!team && !master && name.trim() && <p class="muted small">没有主管的房间不会回答消息：请选择团队或主管。</p>}
      <div class="row">
        <button class="primary" ref={createButton} disabled={!name.trim()} onClick={create}>
          创建
        </button>
      </div>
    </div>
  );

  return (
    <div class="page">
      <h2>房间</h2>
      <details
        class="create-room"
        open={rooms.length === 0 || showCreate}
        onToggle={(e) => setShowCreate((e.target as HTMLDetailsElement).open)}
      >
        <summary>新建房间</summary>
        {form}
      </details>
      {rooms.length > 0 && (
        <div class="row room-filter">
          <input
            aria-label="筛选房间"
            placeholder="按名称或团队筛选"
            value={filter}
            onInput={(e) => setFilter((e.target as HTMLInputElement).value)}
          />
          <select aria-label="按状态筛选" value={status} onChange={(e) => setStatus((e.target as HTMLSelectElement).value)}>
            <option value="">全部状态</option>
            <option value="pending">空闲</option>
            <option value="thinking">思考中</option>
            <option value="working">工作中</option>
            <option value="waiting">待批准</option>
          </select>
          <span class="muted small">
            {shown.length} / {rooms.length}
          </span>
        </div>
      )}
      <div class="room-grid" data-testid="room-grid">
        {rooms.length === 0 && <Empty>还没有房间。用上面的表单创建第一个。</Empty>}
        {rooms.length > 0 && shown.length === 0 && <Empty>没有符合筛选的房间。</Empty>}
        {shown.map((r) => (
          <a key={r.id} class="card room-card" href={roomHref(r.id)} data-testid="room-card">
            <div class="row">
              <Avatar name={r.name || r.id} color={r.color} />
              <b>{r.name || r.id}</b>
              <StatusPill status={r.status} />
              <ModePill mode={r.mode} />
            </div>
            <div class="muted small">
              {r.team ? `团队 ${r.team} · ` : ""}主管 {r.master || "—"} · {(r.members ?? []).length} 位成员
            </div>
          </a>
        ))}
      </div>
    </div>
  );
}
