// Records exchanged with the server: REST answers, WebSocket messages, room events.

export type RoomStatus = "pending" | "thinking" | "working" | string;
export type Mode = "plan" | "build";

export interface RoomInfo {
  id: string;
  name: string;
  type: string;
  status: RoomStatus;
  master: string;
  members: string[] | null;
  color: string;
  team: string;
  mode: string;
  /** Room settings, present only when set. */
  token_budget?: number;
  approve_assignments?: boolean;
  approve_commands?: boolean;
  /** Present when the server's skill commands are not confined as asked. */
  sandbox_warning?: string;
}

/** The settings of PUT /api/rooms/:id/settings. */
export interface RoomSettings {
  token_budget: number;
  approve_assignments: boolean;
  approve_commands?: boolean;
}

/** A skill command waiting for the user's decision ("command_approval"). */
export interface WaitingCommand {
  agent: string;
  tool: string;
  command: string;
}

/** One room event as the WebSocket delivers it; absent keys are empty. */
export interface RoomEvent {
  type: string;
  room_id: string;
  agent?: string;
  role?: string;
  content?: string;
  streaming?: boolean;
  from?: string;
  to?: string;
  task?: string;
  feedback?: string;
  status?: string;
  active_agent?: string;
  action?: string;
  filename?: string;
  mode?: string;
  title?: string;
  prompt_tokens?: number;
  completion_tokens?: number;
  total_tokens?: number;
  /** With a token limit: the spend of the running request and the limit. */
  request_tokens?: number;
  token_budget?: number;
  /** An "approval_request": the tasks that wait for the user. */
  assignments?: ProposedTask[];
  /** An "approval_decision": the tasks as the user approved them. */
  approved?: ProposedTask[];
  /** A closing "agent_reasoning": how long the model thought. */
  duration_ms?: number;
  /** A "model_retry": the retry under way and how many may follow. */
  retry?: number;
  max_retries?: number;
  /** A "tool_call": the tool, its command (a skill) or arguments (an MCP tool), how it ended. */
  tool?: string;
  command?: string;
  arguments?: string;
  exit_code?: number;
  error?: string;
  failed?: boolean;
  /** The room's event number; only on a connection that resumes (`since`). */
  seq?: number;
  /** "resume" answer: the run of the server the numbers belong to. */
  epoch?: string;
  /** "resume" answer: the view is stale, reload the stored history. */
  reset?: boolean;
  /** "resume" answer: the text so far of every stream still open. */
  streams?: OpenStream[];
}

/** A stream still open at a resume: its text so far. */
export interface OpenStream {
  agent: string;
  role: string;
  content: string;
}

/** One task of an approval request. */
export interface ProposedTask {
  to: string;
  task: string;
}

/** A stored message from GET /api/rooms/:id/messages. */
export interface StoredMessage {
  id: number | string;
  agent: string;
  role: string;
  content: string;
  filename?: string;
  title?: string;
  group_id?: number;
  created_at?: string;
  part_type?: string;
}

export interface VersionInfo {
  version: number;
  agent: string;
  created_at: string;
}

export interface Schedule {
  id: string;
  room_id: string;
  cron: string;
  message: string;
  user_name: string;
  enabled: boolean;
  once: boolean;
  created_at: string;
  last_run_at: string;
}

export interface TeamSummary {
  id?: string;
  name: string;
  description: string;
  author: string;
  repo_url: string;
  agents: string[] | null;
  skills: string[] | null;
  installed_at: string;
  updated_at: string;
}

export interface UserInfo {
  name: string;
  description: string;
  provider: string;
  model: string;
  api_key_env: string;
  avatar_color: string;
  has_profile: boolean;
}

export interface TokenUsage {
  prompt_tokens: number;
  completion_tokens: number;
  total_tokens: number;
  /** Where the model's service reports them (the room's usage answer only). */
  reasoning_tokens?: number;
  cached_tokens?: number;
}

export interface McpTool {
  name: string;
  tool_name: string;
  description: string;
}

export interface McpServer {
  name: string;
  transport: string;
  command: string;
  state: "stopped" | "starting" | "running" | "failed" | "exited";
  error: string;
  pid: number;
  starts: number;
  listed: boolean;
  tools: McpTool[];
  agents: string[];
  /** Seconds until a server that failed to start is tried again (0: on next use). */
  retry_in_s?: number;
  /** Tools an agent's last run could not be offered (past the limit of tools per call). */
  left_out?: { agent: string; tools: string[] }[];
}

/** One agent of a room (GET /api/rooms/:id/agents): what it calls and whether its key is set. */
export interface RosterAgent {
  name: string;
  role: "master" | "member";
  provider: string;
  model: string;
  base_url: string;
  api_key_env: string;
  api_key_set: boolean;
}

/** A model's prices per million tokens. */
export interface ModelPrice {
  model: string;
  input: number;
  output: number;
  cached_input?: number;
}

/** The user's price table (GET/PUT /api/user/prices). */
export interface PriceTable {
  currency: string;
  models: ModelPrice[];
}
