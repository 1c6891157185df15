import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import { api } from "./lib/api";
import { attempt } from "./lib/notify";
import { roomHref, useRoute } from "./lib/route";
import type { RoomInfo } from "./lib/types";
import { Avatar, StatusPill, Toasts } from "./ui/common";
import { AgentsPage, RoomsPage, SkillsPage, TeamsPage, UserPage } from "./ui/Pages";
import { RoomPage } from "./ui/Room";
import "./styles.css";

function App() {
  const route = useRoute();
  const [rooms, setRooms] = useState<RoomInfo[]>([]);
  const [userName, setUserName] = useState("");
  const reloadRooms = async () => {
    const r = await attempt(api.rooms());
    if (r) setRooms(r.slice().sort((a, b) => a.id.localeCompare(b.id)));
  };
  useEffect(() => {
    void reloadRooms();
    void attempt(api.user()).then((u) => u && setUserName(u.name));
    const t = setInterval(() => { if (!document.hidden) void reloadRooms(); }, 5000);
    return () => clearInterval(t);
  }, []);

  const nav = (page: string, label: string) => (
    <a href={"#/" + page} class={route.page === page ? "on" : ""}>{label}</a>
  );
  return (
    <div class="app">
      <nav class="sidebar">
        <a class="brand" href="#/">Orvanta</a>
        <div class="nav">
          {nav("rooms", "🏠 房间")}
          {nav("agents", "🤖 智能体")}
          {nav("skills", "🧰 技能")}
          {nav("teams", "👥 团队")}
          {nav("user", "🙂 我")}
        </div>
        <div class="side-rooms">
          {rooms.map((r) => (
            <a key={r.id} href={roomHref(r.id)} class={route.page === "room" && route.arg === r.id ? "on" : ""}>
              <Avatar name={r.name || r.id} color={r.color} size={22} />
              <span class="name">{r.name || r.id}</span>
              {r.status !== "pending" && <StatusPill status={r.status} />}
            </a>
          ))}
        </div>
      </nav>
      <main class="main">
        {route.page === "room" && route.arg ? (
          <RoomPage key={route.arg} roomId={route.arg} userName={userName} onRoomsChanged={reloadRooms} />
        ) : route.page === "agents" ? (
          <AgentsPage />
        ) : route.page === "skills" ? (
          <SkillsPage />
        ) : route.page === "teams" ? (
          <TeamsPage onChanged={reloadRooms} />
        ) : route.page === "user" ? (
          <UserPage />
        ) : (
          <RoomsPage rooms={rooms} reload={reloadRooms} />
        )}
      </main>
      <Toasts />
    </div>
  );
}

render(<App />, document.getElementById("app")!);
