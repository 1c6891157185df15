// Thin REST client. Every failure becomes an ApiError carrying the text the
// server answered ("error" or "message"), so the UI can show it as it is.

import { noteAuthorized, noteUnauthorized } from "./access";
import type {
  McpServer,
  PriceTable,
  RoomInfo,
  RoomSettings,
  RosterAgent,
  Schedule,
  StoredMessage,
  TeamSummary,
  TokenUsage,
  UserInfo,
  VersionInfo,
} from "./types";

export interface AgentKey {
  name: string;
  api_key_env?: string;
  api_key_set?: boolean;
  agent_md_error?: string;
}

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
    /** The answer's body, parsed, when it was JSON. */
    readonly body?: unknown,
  ) {
    super(message);
  }
}

const enc = encodeURIComponent;

/** Reads the failure text of an answer: {"error"}, {"message"} or the raw body. */
export function errorText(status: number, body: string): string {
  try {
    const v = JSON.parse(body);
    if (v && typeof v === "object") {
      if (typeof v.error === "string" && v.error) return v.error;
      if (typeof v.message === "string" && v.message) return v.message;
    }
  } catch {
    /* not JSON */
  }
  const t = body.trim();
  return t ? `${status}: ${t.slice(0, 300)}` : `HTTP ${status}`;
}

/** A 401 makes the page ask for the access token; any other answer shows the token works. */
export function noteAccess(status: number) {
  if (status === 401) noteUnauthorized();
  else noteAuthorized();
}

/** Any 2xx answer is a success; an empty body gives undefined. */
async function request<T>(method: string, path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method, headers: {} };
  if (body instanceof FormData) {
    init.body = body;
  } else if (body !== undefined) {
    init.body = JSON.stringify(body);
    (init.headers as Record<string, string>)["Content-Type"] = "application/json";
  }
  let res: Response;
  try {
    res = await fetch(path, init);
  } catch (e) {
    throw new ApiError(`无法连接服务器: ${(e as Error).message}`, 0);
  }
  noteAccess(res.status);
  const text = await res.text();
  if (!res.ok) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      /* not JSON */
    }
    throw new ApiError(errorText(res.status, text), res.status, parsed);
  }
  if (!text.trim()) return undefined as T;
  try {
    return JSON.parse(text) as T;
  } catch {
    return text as unknown as T;
  }
}

const get = <T>(p: string) => request<T>("GET", p);
const list = async <T>(p: string) => (await get<T[] | null>(p)) ?? [];

export const api = {
  rooms: () => list<RoomInfo>("/api/rooms"),
  createRoom: (cfg: { name: string; type?: string; master?: string; members?: string[]; color?: string; team?: string }) =>
    request<{ id: string }>("POST", "/api/rooms", cfg),
  deleteRoom: (id: string) => request<{ status: string }>("DELETE", `/api/rooms/${enc(id)}`),
  setRoomTeam: (id: string, team: string) =>
    request<{ master: string; members: string[] | null; team: string }>("PUT", `/api/rooms/${enc(id)}/team`, { team }),

  setRoomSettings: (id: string, settings: Partial<RoomSettings>) =>
    request<RoomSettings>("PUT", `/api/rooms/${enc(id)}/settings`, settings),

  messages: (id: string, limit: number, offset: number) =>
    list<StoredMessage>(`/api/rooms/${enc(id)}/messages?limit=${limit}&offset=${offset}&include=reasoning,tool,approval`),
  tokenUsage: (id: string) => get<TokenUsage & { by_agent?: Record<string, TokenUsage> }>(`/api/rooms/${enc(id)}/token-usage?by=agent`),
  /** The room's agents with provider, model and key status, master first. */
  roster: (id: string) => list<RosterAgent>(`/api/rooms/${enc(id)}/agents`),
  /** Writes the room's agent's `model` in its AGENT.md; its rooms take it after the running request. */
  setAgentModel: (room: string, agent: string, model: string) =>
    request<{ agent: string; model: string; rooms: string[] }>("PUT", `/api/rooms/${enc(room)}/agents/${enc(agent)}/model`, { model }),
  tasks: (id: string) => get<{ content: string }>(`/api/rooms/${enc(id)}/tasks`),
  history: (id: string) => list<string>(`/api/rooms/${enc(id)}/history`),

  workspace: (id: string) => list<string>(`/api/rooms/${enc(id)}/workspace`),
  readFile: (id: string, f: string) => get<{ content: string }>(`/api/rooms/${enc(id)}/workspace/${enc(f)}`),
  /** With `base` (the text the edit started from) a file changed meanwhile answers 409 {"content": current}. */
  writeFile: (id: string, f: string, content: string, base?: string) =>
    request<{ status: string }>("PUT", `/api/rooms/${enc(id)}/workspace/${enc(f)}`, base === undefined ? { content } : { content, base }),
  versions: (id: string, f: string) => list<VersionInfo>(`/api/rooms/${enc(id)}/workspace/${enc(f)}/versions`),
  version: (id: string, f: string, v: number) =>
    get<{ agent: string; content: string; created_at: string }>(`/api/rooms/${enc(id)}/workspace/${enc(f)}/versions/${v}`),
  revert: (id: string, f: string, v: number) =>
    request<{ status: string }>("POST", `/api/rooms/${enc(id)}/workspace/${enc(f)}/revert/${v}`),

  schedules: (id: string) => list<Schedule>(`/api/rooms/${enc(id)}/schedules`),
  createSchedule: (id: string, s: Partial<Schedule>) => request<Schedule>("POST", `/api/rooms/${enc(id)}/schedules`, s),
  updateSchedule: (id: string, sid: string, s: Partial<Schedule>) =>
    request<{ status: string }>("PUT", `/api/rooms/${enc(id)}/schedules/${enc(sid)}`, s),
  deleteSchedule: (id: string, sid: string) => request<{ status: string }>("DELETE", `/api/rooms/${enc(id)}/schedules/${enc(sid)}`),
  runSchedule: (id: string, sid: string) => request<{ status: string }>("POST", `/api/rooms/${enc(id)}/schedules/${enc(sid)}/run`),
  compressMemory: (id: string) => request<{ status: string }>("POST", `/api/rooms/${enc(id)}/compress-memory`),

  agents: () => list<{ name: string }>("/api/agents"),
  /** Each agent's key variable and whether it is set (never the key), or why its AGENT.md does not load. */
  agentKeys: () => list<AgentKey>("/api/agents?keys=1"),
  readAgentFile: (name: string, f: string) => get<{ content: string }>(`/api/agents/${enc(name)}/files/${enc(f)}`),
  writeAgentFile: (name: string, f: string, content: string) =>
    request<void>("PUT", `/api/agents/${enc(name)}/files/${enc(f)}`, { content }),
  createAgent: (name: string) => request<{ name: string }>("POST", "/api/agents", { name }),
  deleteAgent: (name: string) => request<void>("DELETE", `/api/agents/${enc(name)}`),

  skills: () => list<{ name: string; description: string }>("/api/skills"),
  mcpServers: () => list<McpServer>("/api/mcp/servers"),
  installSkill: (file: File, team: string) => {
    const fd = new FormData();
    fd.append("file", file, file.name);
    if (team) fd.append("team", team);
    return request<{ name: string; status: string }>("POST", "/api/skills/install-zip", fd);
  },

  teams: () => list<TeamSummary>("/api/teams"),
  team: (name: string) => get<TeamSummary>(`/api/teams/${enc(name)}`),
  installGit: (repo: string) => request<Record<string, unknown>>("POST", "/api/hub/install", { repo }),
  /** With `check`, an installed team's files the upload would overwrite with another text answer 409 {"files"} first. */
  installZip: (file: File, check = false) => {
    const fd = new FormData();
    fd.append("file", file, file.name);
    return request<Record<string, unknown>>("POST", "/api/hub/install-zip" + (check ? "?check=1" : ""), fd);
  },
  updateTeam: (name: string) => request<Record<string, unknown>>("POST", `/api/teams/${enc(name)}/update`),
  deleteTeam: (name: string) => request<{ status: string }>("DELETE", `/api/teams/${enc(name)}`),
  readTeamAgentFile: (team: string, agent: string, f: string) =>
    get<{ content: string }>(`/api/teams/${enc(team)}/agents/${enc(agent)}/files/${f.split("/").map(enc).join("/")}`),
  writeTeamAgentFile: (team: string, agent: string, f: string, content: string) =>
    request<{ status: string }>("PUT", `/api/teams/${enc(team)}/agents/${enc(agent)}/files/${f.split("/").map(enc).join("/")}`, {
      content,
    }),
  knowledge: (team: string) => list<string>(`/api/teams/${enc(team)}/knowledge`),
  readKnowledge: (team: string, f: string) => get<{ content: string }>(`/api/teams/${enc(team)}/knowledge/${enc(f)}`),
  writeKnowledge: (team: string, f: string, content: string) =>
    request<{ status: string }>("PUT", `/api/teams/${enc(team)}/knowledge/${enc(f)}`, { content }),

  user: () => get<UserInfo>("/api/user"),
  userKeySet: async () => (await get<{ api_key_set?: boolean }>("/api/user?keys=1")).api_key_set ?? false,
  profile: () => get<{ content: string }>("/api/user/profile"),
  saveProfile: (content: string) => request<{ status: string }>("PUT", "/api/user/profile", { content }),
  prices: () => get<PriceTable>("/api/user/prices"),
  savePrices: (t: PriceTable) => request<PriceTable>("PUT", "/api/user/prices", t),
  saveUserConfig: (cfg: Partial<UserInfo>) => request<{ status: string }>("PUT", "/api/user/config", cfg),
};

/**
 * The agents directory as the pages show it: the server lists every folder
 * in it, also an installed team's folder. Agents are the folders that hold
 * an AGENT.md; a team's folder is listed as the team.
 */
export async function agentEntries(): Promise<{ agents: string[]; teamFolders: string[] }> {
  const [names, teams] = await Promise.all([api.agents(), api.teams().catch(() => [] as TeamSummary[])]);
  const teamIds = new Set(teams.map((t) => t.id ?? t.name));
  const checks = await Promise.all(
    names.map(async ({ name }) => {
      if (teamIds.has(name)) return { name, kind: "team" as const };
      try {
        await api.readAgentFile(name, "AGENT.md");
        return { name, kind: "agent" as const };
      } catch {
        return { name, kind: "other" as const };
      }
    }),
  );
  return {
    agents: checks.filter((c) => c.kind === "agent").map((c) => c.name),
    teamFolders: checks.filter((c) => c.kind === "team").map((c) => c.name),
  };
}
