import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import { api } from "./lib/api";
import { attempt } from "./lib/notify";
import { roomHref, useRoute } from "./lib/route";
import { nextChoice, saveChoice, startTheme, storedChoice, type ThemeChoice } from "./lib/theme";
import { byRecentUse } from "./lib/recent";
import type { RoomInfo } from "./lib/types";
import { guardUnload } from "./lib/unsaved";
import { Avatar, StatusPill, Toasts } from "./ui/common";
import { Bot, House, Menu, Monitor, Moon, Sun, User, Users, Wrench, X } from "./ui/icons";
import { AgentsPage } from "./ui/pages/AgentsPage";
import { RoomsPage } from "./ui/pages/RoomsPage";
import { SkillsPage } from "./ui/pages/SkillsPage";
import { TeamsPage } from "./ui/pages/TeamsPage";
import { UserPage } from "./ui/pages/UserPage";
import { RoomPage } from "./ui/pages/RoomPage";
import { SearchBox } from "./ui/SearchBox";
import { ShortcutsHelp } from "./ui/Shortcuts";
import { AccessGate } from "./ui/AccessGate";
import "./styles.css";

startTheme();
guardUnload();

const THEME_TEXT: Record<ThemeChoice, string> = { system: "跟随系统", light: "浅色", dark: "深色" };

function ThemeSwitch() {
  const [choice, setChoice] = useState<ThemeChoice>(storedChoice);
  const Icon = choice === "dark" ? Moon : choice === "light" ? Sun : Monitor;
  return (
    <button
      type="button"
      class="theme-switch"
      data-testid="theme-switch"
      data-choice={choice}
      title={"外观：" + THEME_TEXT[choice] + "（点击切换）"}
      aria-label={"外观：" + THEME_TEXT[choice]}
      onClick={() => {
        const next = nextChoice(choice);
        saveChoice(next);
        setChoice(next);
      }}
    >
      <Icon size={16} /> <span>{THEME_TEXT[choice]}</span>
    </button>
  );
}

function App() {
  const route = useRoute();
  const [rooms, setRooms] = useState<RoomInfo[]>([]);
  const [userName, setUserName] = useState("");
  const [menuOpen, setMenuOpen] = useState(false);
  const reloadRooms = async () => {
    const r = await attempt(api.rooms());
    if (r) setRooms(r.slice().sort((a, b) => a.id.localeCompare(b.id)));
  };
  useEffect(() => {
    void reloadRooms();
    void attempt(api.user()).then((u) => u && setUserName(u.name));
    const t = setInterval(() => {
      if (!document.hidden) void reloadRooms();
    }, 5000);
    return () => clearInterval(t);
  }, []);
  // Any navigation closes the narrow window's menu.
  useEffect(() => setMenuOpen(false), [route.page, route.arg]);
  // The open menu takes the focus and closes with Esc.
  useEffect(() => {
    if (!menuOpen) return;
    document.querySelector<HTMLElement>(".sidebar .nav a")?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setMenuOpen(false);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [menuOpen]);
  // The open room's events move its entry in the list at once.
  const onRoomStatus = (id: string, status: string) =>
    setRooms((list) =>
      list.some((r) => r.id === id && r.status !== status) ? list.map((r) => (r.id === id ? { ...r, status } : r)) : list,
    );

  const nav = (page: string, label: string, Icon: typeof House) => (
    <a href={"#/" + page} class={route.page === page ? "on" : ""}>
      <Icon size={16} /> {label}
    </a>
  );
  return (
    <div class={"app" + (menuOpen ? " menu-open" : "")}>
      {route.page === "room" && (
        <a
          class="skip-link"
          href="#composer"
          onClick={(e) => {
            e.preventDefault();
            document.getElementById("composer")?.focus();
          }}
        >
          跳到消息输入框
        </a>
      )}
      <header class="topbar">
        <button
          type="button"
          class="icon-btn"
          aria-label="菜单"
          aria-expanded={menuOpen}
          onClick={() => setMenuOpen(!menuOpen)}
          data-testid="menu-button"
        >
          {menuOpen ? <X size={20} /> : <Menu size={20} />}
        </button>
        <a class="brand" href="#/">
          Orvanta
        </a>
      </header>
      <div class="scrim" onClick={() => setMenuOpen(false)} />
      <nav class="sidebar" data-testid="sidebar">
        <a class="brand" href="#/">
          Orvanta
        </a>
        <div class="nav">
          {nav("rooms", "房间", House)}
          {nav("agents", "智能体", Bot)}
          {nav("skills", "技能", Wrench)}
          {nav("teams", "团队", Users)}
          {nav("user", "我", User)}
        </div>
        <div class="side-rooms">
          {byRecentUse(rooms).map((r) => (
            <a key={r.id} href={roomHref(r.id)} class={route.page === "room" && route.arg === r.id ? "on" : ""} data-testid="side-room">
              <Avatar name={r.name || r.id} color={r.color} size={22} />
              <span class="name">{r.name || r.id}</span>
              {r.status !== "pending" && <StatusPill status={r.status} />}
            </a>
          ))}
        </div>
        <div class="side-foot">
          <ThemeSwitch />
          <ShortcutsHelp />
        </div>
      </nav>
      <main class="main">
        {route.page === "room" && route.arg ? (
          <RoomPage key={route.arg} roomId={route.arg} userName={userName} onRoomsChanged={reloadRooms} onStatus={onRoomStatus} />
        ) : route.page === "agents" ? (
          <AgentsPage />
        ) : route.page === "skills" ? (
          <SkillsPage />
        ) : route.page === "teams" ? (
          <TeamsPage onChanged={reloadRooms} initial={route.arg} />
        ) : route.page === "user" ? (
          <UserPage />
        ) : (
          <RoomsPage rooms={rooms} reload={reloadRooms} />
        )}
      </main>
      <Toasts />
      <SearchBox />
      <AccessGate />
    </div>
  );
}

render(<App />, document.getElementById("app")!);
