import { describe, expect, it } from "vitest";
import {
  addUserMessage,
  decidedTasks,
  emptyView,
  foldEvents,
  foldStored,
  isErrorNotice,
  prependStored,
  resendTexts,
  stopNoticeAgent,
  withStored,
  type ChatItem,
  type RoomView,
} from "./fold";
import type { RoomEvent, StoredMessage } from "./types";

const ev = (e: Partial<RoomEvent>): RoomEvent => ({ type: "agent_message", room_id: "r", ...e });
const frag = (agent: string, role: string, content: string) => ev({ agent, role, content, streaming: true });

describe("foldEvents", () => {
  it("joins fragments per agent and role and ends them with the closing event", () => {
    const v = foldEvents(emptyView(), [
      frag("boss", "master", "你"),
      frag("critic", "challenge", "CHALL"),
      frag("boss", "master", "好"),
      frag("critic", "challenge", "ENGE: x"),
      ev({ agent: "boss", role: "master" }),
    ]);
    expect(v.items.map((i) => [i.agent, i.content, i.streaming])).toEqual([
      ["boss", "你好", false],
      ["critic", "CHALLENGE: x", true],
    ]);
    expect(Object.keys(v.open)).toHaveLength(1);
  });

  it("starts a new message after a closed stream and folds across batches", () => {
    let v = foldEvents(emptyView(), [frag("boss", "master", "a")]);
    v = foldEvents(v, [frag("boss", "master", "b"), ev({ agent: "boss", role: "master" })]);
    v = foldEvents(v, [frag("boss", "master", "c")]);
    expect(v.items.map((i) => i.content)).toEqual(["ab", "c"]);
  });

  it.each([
    ["replaces the open stream", [frag("boss", "master", "raw ```edit```")], ["final"]],
    ["replaces the last closed message", [frag("boss", "master", "raw"), ev({ agent: "boss", role: "master" })], ["final"]],
    ["adds a message when there is none", [], ["final"]],
  ])("'replace' %s", (_name, before, want) => {
    const v = foldEvents(emptyView(), [
      ...(before as RoomEvent[]),
      ev({ agent: "boss", role: "master", content: "final", action: "replace" }),
    ]);
    expect(v.items.map((i) => i.content)).toEqual(want);
    expect(v.items.every((i) => !i.streaming)).toBe(true);
    expect(v.open).toEqual({});
  });

  it("takes a non-empty closing text as the final text and keeps whole messages", () => {
    const v = foldEvents(emptyView(), [
      frag("alice", "member", "dra"),
      ev({ agent: "alice", role: "member", content: "draft done" }),
      ev({ agent: "alice", role: "member", content: "《报告》已完成" }),
      ev({ agent: "alice", role: "member" }),
    ]);
    expect(v.items.map((i) => i.content)).toEqual(["draft done", "《报告》已完成"]);
  });

  it("shows a tool-use run as one item with the called tools", () => {
    const v = foldEvents(emptyView(), [
      frag("alice", "tool_use", "skill_web_search"),
      frag("alice", "tool_use", "thinking"),
      frag("alice", "tool_use", "skill_a, skill_b"),
      ev({ agent: "alice", role: "tool_use" }),
      ev({ agent: "bob", role: "tool_use" }),
    ]);
    expect(v.items).toHaveLength(1);
    expect(v.items[0]).toMatchObject({ kind: "tool", calls: ["skill_web_search", "skill_a", "skill_b"], streaming: false });
  });

  it("shows a running tool's progress on its row until the results are read", () => {
    const progress = (content: string) => ({ type: "tool_progress", room_id: "r", agent: "alice", action: "mcp_x_y", content });
    const events = [frag("alice", "tool_use", "mcp_x_y"), progress("1/3"), progress("2/3")];
    expect(foldEvents(emptyView(), events).items[0]).toMatchObject({ kind: "tool", progress: "2/3", streaming: true });
    const after = foldEvents(emptyView(), [...events, frag("alice", "tool_use", "thinking")]);
    expect(after.items[0].progress).toBeUndefined();
    // No running row: nothing to show it on.
    expect(foldEvents(emptyView(), [progress("1/3")]).items).toHaveLength(0);
  });

  it("tracks tasks, documents, status, tokens, tasks.md and mode", () => {
    const v = foldEvents(emptyView(), [
      { type: "room_status", room_id: "r", status: "working", active_agent: "alice", action: "写报告" },
      { type: "task_assign", room_id: "r", from: "boss", to: "alice", task: "写报告" },
      { type: "task_assign", room_id: "r", from: "boss", to: "bob", task: "审校" },
      { type: "workspace_file", room_id: "r", filename: "报告.md", action: "updated" },
      { type: "workspace_file", room_id: "r", filename: "报告.md", action: "updated" },
      { type: "artifact", room_id: "r", agent: "alice", filename: "报告.md", title: "报告" },
      { type: "task_done", room_id: "r", agent: "alice", task: "写报告" },
      { type: "token_usage", room_id: "r", agent: "alice", prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 },
      { type: "token_usage", room_id: "r", agent: "boss", prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 },
      { type: "tasks_update", room_id: "r", content: "# Tasks\n" },
      { type: "mode_change", room_id: "r", mode: "build" },
      { type: "schedule_run", room_id: "r", agent: "scheduler", content: "日报" },
    ]);
    expect(v.status).toBe("working");
    expect(v.activeAgent).toBe("alice");
    expect(v.items.filter((i) => i.kind === "task").map((i) => [i.to, i.done])).toEqual([
      ["alice", true],
      ["bob", false],
    ]);
    expect(v.items.find((i) => i.kind === "artifact")).toMatchObject({ filename: "报告.md", title: "报告" });
    expect(v.files).toEqual({ "报告.md": 2 });
    expect(v.tokens).toEqual({ prompt_tokens: 11, completion_tokens: 6, total_tokens: 17 });
    expect(v.agentTokens.alice.total_tokens).toBe(15);
    expect(v.tasks).toBe("# Tasks\n");
    expect(v.mode).toBe("build");
    expect(v.items[v.items.length - 1]).toMatchObject({ kind: "schedule", content: "日报" });
  });

  it("closes every stream when the room returns to pending (stop)", () => {
    const v = foldEvents(emptyView(), [frag("boss", "master", "半句"), { type: "room_status", room_id: "r", status: "pending" }]);
    expect(v.items[0]).toMatchObject({ content: "半句", streaming: false, stopped: true });
    expect(v.open).toEqual({});
    // A reply that ended with its closing event is not marked.
    const done = foldEvents(emptyView(), [
      frag("boss", "master", "整句"),
      ev({ agent: "boss", role: "master" }),
      { type: "room_status", room_id: "r", status: "pending" },
    ]);
    expect(done.items[0].stopped).toBeUndefined();
  });

  it("does not touch the view for an empty batch or unknown events", () => {
    const v0 = emptyView();
    expect(foldEvents(v0, [])).toBe(v0);
    expect(foldEvents(v0, [{ type: "something_new", room_id: "r" }]).items).toEqual([]);
  });

  it("keeps earlier item objects when later ones change (cheap re-render)", () => {
    const v1 = foldEvents(emptyView(), [ev({ agent: "a", role: "member", content: "x" }), frag("b", "master", "1")]);
    const v2 = foldEvents(v1, [frag("b", "master", "2")]);
    expect(v2.items[0]).toBe(v1.items[0]);
    expect(v2.items[1]).not.toBe(v1.items[1]);
    expect(v1.items[1].content).toBe("1");
  });
});

describe("resume", () => {
  const resume = (e: Partial<RoomEvent>): RoomEvent => ({ type: "resume", room_id: "r", seq: 5, epoch: "e", ...e });

  it("shows the text so far of a reply in progress on a new page, then goes on", () => {
    let v = foldEvents(emptyView(), [resume({ streams: [{ agent: "boss", role: "master", content: "第1句。第2" }] })]);
    v = withStored(v, [{ id: 1, agent: "用户", role: "user", content: "讲故事" }]);
    v = foldEvents(v, [frag("boss", "master", "句。"), ev({ agent: "boss", role: "master" })]);
    expect(v.items.map((i) => [i.role, i.content, i.streaming])).toEqual([
      ["user", "讲故事", false],
      ["master", "第1句。第2句。", false],
    ]);
  });

  it("changes nothing when the missed events follow (a replay)", () => {
    const v1 = foldEvents(emptyView(), [frag("boss", "master", "ab")]);
    const v2 = foldEvents(v1, [resume({}), frag("boss", "master", "c")]);
    expect(v2.items.map((i) => i.content)).toEqual(["abc"]);
  });

  it("after a reset takes the server's text and ends, marked interrupted, streams the server no longer has", () => {
    const v1 = foldEvents(emptyView(), [
      ev({ agent: "u", role: "user", content: "q" }),
      frag("boss", "master", "ab"),
      frag("w", "member", "x"),
    ]);
    const v2 = foldEvents(v1, [resume({ reset: true, streams: [{ agent: "boss", role: "master", content: "abcdef" }] })]);
    expect(v2.items.map((i) => [i.agent, i.content, i.streaming, !!i.interrupted])).toEqual([
      ["u", "q", false, false],
      ["boss", "abcdef", true, false],
      ["w", "x", false, true],
    ]);
    expect(Object.keys(v2.open)).toHaveLength(1);
    const v3 = foldEvents(v2, [frag("boss", "master", "g")]);
    expect(v3.items[1].content).toBe("abcdefg");
  });

  it("an interrupted reply survives the reload unless the store holds it", () => {
    // A server that restarted mid-reply: the resume answer knows no stream.
    const v1 = foldEvents(emptyView(), [frag("boss", "master", "半截回复")]);
    const v2 = foldEvents(v1, [resume({ reset: true, streams: [] })]);
    const q = { id: 1, agent: "用户", role: "user", content: "问题" };
    const kept = withStored(v2, [q]);
    expect(kept.items.map((i) => [i.content, !!i.interrupted])).toEqual([
      ["问题", false],
      ["半截回复", true],
    ]);
    const held = withStored(v2, [q, { id: 2, agent: "boss", role: "master", content: "半截回复，后来写完了。" }]);
    expect(held.items.map((i) => i.content)).toEqual(["问题", "半截回复，后来写完了。"]);
  });
});

describe("a load that races a sent message", () => {
  const user = (id: number, content: string) => ({ id, agent: "用户", role: "user", content });

  it("keeps the message this tab sent until the store holds it, then shows the stored row once", () => {
    let v = withStored(emptyView(), [user(1, "旧的")]);
    v = addUserMessage(v, "用户", "慢慢讲一个故事");
    v = foldEvents(v, [frag("boss", "master", "很长")]);
    // Answered before the server stored the message.
    v = withStored(v, [user(1, "旧的")]);
    expect(v.items.map((i) => [i.content, i.storedId])).toEqual([
      ["旧的", 1],
      ["慢慢讲一个故事", undefined],
      ["很长", undefined],
    ]);
    v = withStored(v, [user(1, "旧的"), user(2, "慢慢讲一个故事")]);
    expect(v.items.map((i) => [i.content, i.storedId])).toEqual([
      ["旧的", 1],
      ["慢慢讲一个故事", 2],
      ["很长", undefined],
    ]);
  });

  it("counts each stored row for one sent message, and rows shown before for none", () => {
    let v = withStored(emptyView(), [user(1, "好")]);
    v = addUserMessage(v, "用户", "好");
    v = addUserMessage(v, "用户", "好");
    v = withStored(v, [user(1, "好"), user(2, "好")]);
    expect(v.items.map((i) => [i.content, i.storedId ?? i.local])).toEqual([
      ["好", 1],
      ["好", 2],
      ["好", "sent"],
    ]);
  });
});

describe("stored messages", () => {
  const rows = [
    { id: 1, agent: "用户", role: "user", content: "hi" },
    { id: 2, agent: "boss", role: "task_assign", content: "写", title: "alice", group_id: 1 },
    { id: 3, agent: "alice", role: "artifact", content: "报告", filename: "报告.md", title: "报告" },
    { id: 4, agent: "alice", role: "member", content: "报告", filename: "报告.md", part_type: "document" },
    { id: 5, agent: "boss", role: "master", content: "ok" },
  ];

  it("maps rows to items and keeps a reply that is still streaming", () => {
    let v = foldEvents(emptyView(), [frag("boss", "master", "流式")]);
    v = withStored(v, rows);
    // The document row repeats the artifact row: one card.
    expect(v.items.map((i) => i.kind)).toEqual(["message", "task", "artifact", "message", "message"]);
    expect(v.items[1]).toMatchObject({ from: "boss", to: "alice", task: "写" });
    v = foldEvents(v, [frag("boss", "master", "中")]);
    expect(v.items[v.items.length - 1].content).toBe("流式中");
  });

  it("prepends older pages without duplicates", () => {
    const v = prependStored(withStored(emptyView(), rows.slice(2)), rows.slice(0, 3));
    // Row 4 is the document row of the artifact row 3.
    expect(v.items.map((i) => i.storedId)).toEqual([1, 2, 3, 5]);
  });

  it("adds the user's own message locally with its time, queued while the room is busy", () => {
    const v = addUserMessage(emptyView(), "用户", "你好", "2025-01-01T08:00:00.000Z");
    expect(v.items[0]).toMatchObject({ role: "user", agent: "用户", content: "你好", time: "2025-01-01T08:00:00.000Z", queued: false });
    let busy = foldEvents(emptyView(), [{ type: "room_status", room_id: "r", status: "thinking" }]);
    busy = addUserMessage(busy, "用户", "一");
    busy = addUserMessage(busy, "用户", "二");
    expect(busy.items.map((i) => i.queued)).toEqual([true, true]);
    busy = foldEvents(busy, [{ type: "room_status", room_id: "r", status: "pending" }]);
    expect(busy.items.map((i) => i.queued)).toEqual([false, true]);
  });

  it("finishes a task of the older page by a result already shown", () => {
    const newer = withStored(emptyView(), [
      { id: 3, agent: "alice", role: "artifact", content: "报告", filename: "报告.md", title: "报告" },
    ]);
    const v = prependStored(newer, [{ id: 2, agent: "boss", role: "task_assign", content: "写", title: "alice" }]);
    expect(v.items.map((i) => [i.kind, i.done])).toEqual([
      ["task", true],
      ["artifact", undefined],
    ]);
  });
});

// What the server stores of an event (the "Stored" rule of room events).
function storedRowOf(e: RoomEvent): Omit<StoredMessage, "id"> | null {
  if (e.type === "agent_message") {
    const c = e.content ?? "";
    if (e.streaming || !c || e.role === "tool_use" || c.startsWith("正在处理:") || e.action === "replace") return null;
    return { agent: e.agent ?? "", role: e.role ?? "", content: c, part_type: "text" };
  }
  if (e.type === "task_assign") return { agent: e.from ?? "", role: "task_assign", content: e.task ?? "", title: e.to, part_type: "text" };
  if (e.type === "artifact")
    return { agent: e.agent ?? "", role: "artifact", content: e.title ?? "", filename: e.filename, title: e.title, part_type: "text" };
  return null;
}

type Step = RoomEvent | { row: Omit<StoredMessage, "id"> } | { user: string };

// Runs one request both ways: live (events, the user's own message added
// locally) and reloaded (the rows the server stored, folded from scratch).
function bothWays(steps: Step[]): [RoomView, RoomView] {
  let live = emptyView();
  const rows: StoredMessage[] = [];
  const store = (r: Omit<StoredMessage, "id">) => rows.push({ id: rows.length + 1, ...r });
  for (const st of steps) {
    if ("user" in st) {
      live = addUserMessage(live, "用户", st.user);
      store({ agent: "用户", role: "user", content: st.user, part_type: "text" });
    } else if ("row" in st) {
      store(st.row);
    } else {
      live = foldEvents(live, [st]);
      const r = storedRowOf(st);
      if (r) store(r);
    }
  }
  return [live, withStored(emptyView(), rows)];
}

// Tool-use runs are live progress marks: the store keeps no row of them.
const shown = (v: RoomView) =>
  v.items
    .filter((i) => i.kind !== "tool")
    .map((i: ChatItem) => ({
      kind: i.kind,
      agent: i.agent,
      role: i.role,
      content: i.content,
      done: i.done ?? null,
      filename: i.filename ?? null,
    }));

const doc = (agent: string, name: string, file: string) => ({
  row: { agent, role: agent === "boss" ? "master" : "member", content: name, filename: file, part_type: "document" },
});
const stat = (status: string): RoomEvent => ({ type: "room_status", room_id: "r", status });
// Two tasks of one member are open; the first one's work reports three results.
const secondTask: Step[] = [
  { type: "task_assign", room_id: "r", from: "boss", to: "alice", task: "初稿" },
  { type: "task_assign", room_id: "r", from: "boss", to: "alice", task: "配图说明" },
  { type: "artifact", room_id: "r", agent: "alice", filename: "稿.md", title: "稿" },
  { type: "task_done", room_id: "r", agent: "alice", task: "初稿" },
  doc("alice", "稿", "稿.md"),
  ev({ agent: "alice", role: "member", content: "《稿》已完成，@master 请查阅。" }),
];

describe("stored rows and live events give the same view", () => {
  it.each<[string, Step[]]>([
    [
      "a streamed master reply",
      [
        { user: "你好" },
        stat("thinking"),
        frag("boss", "master", "你"),
        frag("boss", "master", "好"),
        ev({ agent: "boss", role: "master", content: "你好" }),
        stat("pending"),
      ],
    ],
    [
      "a member's document: one card, the task finished",
      [
        { user: "写报告" },
        stat("thinking"),
        { type: "task_assign", room_id: "r", from: "boss", to: "alice", task: "写报告" },
        frag("alice", "tool_use", "skill_word_count"),
        ev({ agent: "alice", role: "tool_use" }),
        { type: "workspace_file", room_id: "r", filename: "报告.md", action: "updated" },
        { type: "artifact", room_id: "r", agent: "alice", filename: "报告.md", title: "报告" },
        { type: "task_done", room_id: "r", agent: "alice", task: "写报告" },
        doc("alice", "报告", "报告.md"),
        ev({ agent: "alice", role: "member", content: "《报告》已完成，@master 请查阅。" }),
        stat("pending"),
      ],
    ],
    [
      "a member's chat reply finishes its task",
      [
        { type: "task_assign", room_id: "r", from: "boss", to: "bob", task: "想个标题" },
        ev({ agent: "bob", role: "member", content: "标题：夜跑" }),
        { type: "task_done", room_id: "r", agent: "bob", task: "想个标题" },
      ],
    ],
    [
      "a master document and a challenge",
      [
        { type: "artifact", room_id: "r", agent: "boss", filename: "大纲.md", title: "大纲" },
        doc("boss", "大纲", "大纲.md"),
        frag("critic", "challenge", "CHALLENGE: 太短"),
        ev({ agent: "critic", role: "challenge" }),
        { row: { agent: "critic", role: "challenge", content: "CHALLENGE: 太短", part_type: "text" } },
      ],
    ],
    [
      "two members in parallel, one task still open",
      [
        { type: "task_assign", room_id: "r", from: "boss", to: "alice", task: "甲" },
        { type: "task_assign", room_id: "r", from: "boss", to: "bob", task: "乙" },
        { type: "artifact", room_id: "r", agent: "bob", filename: "乙.md", title: "乙" },
        { type: "task_done", room_id: "r", agent: "bob", task: "乙" },
      ],
    ],
    ["a member's second task stays open until its own result", secondTask],
  ])("%s", (_name, steps) => {
    const [live, reloaded] = bothWays(steps);
    expect(shown(reloaded)).toEqual(shown(live));
  });

  it("finishes one task per piece of work: its document, task_done and notice count once", () => {
    const [live, reloaded] = bothWays(secondTask);
    for (const v of [live, reloaded]) expect(v.items.filter((i) => i.kind === "task").map((i) => i.done)).toEqual([true, false]);
  });
});

describe("a skipped assignment", () => {
  it("is shown until the next request starts", () => {
    const status = (st: string) => ({ type: "room_status", room_id: "r", status: st });
    let v = foldEvents(emptyView(), [status("working"), { type: "assignment_skipped", room_id: "r", agent: "planner", content: "1" }]);
    expect(v.skipped).toEqual([{ agent: "planner", phase: "1" }]);
    expect(v.activity.at(-1)).toEqual({ agent: "planner", text: "跳过重复分配（第 1 阶段已执行）" });
    v = foldEvents(v, [status("pending")]);
    expect(v.skipped).toHaveLength(1);
    expect(foldEvents(v, [status("thinking")]).skipped).toEqual([]);
  });
});

describe("tokens per message and per request", () => {
  it("a call's tokens go to the reply streaming now, tool rounds' to the agent's next message; a new request starts its count", () => {
    const usage = (agent: string, p: number, c: number) => ({
      type: "token_usage",
      room_id: "r",
      agent,
      prompt_tokens: p,
      completion_tokens: c,
      total_tokens: p + c,
    });
    const status = (st: string) => ({ type: "room_status", room_id: "r", status: st });
    let v = foldEvents(emptyView(), [
      status("thinking"),
      frag("lead", "master", "好"),
      usage("lead", 100, 10),
      ev({ agent: "lead", role: "master" }),
      usage("writer", 50, 5), // a tool round
      usage("writer", 60, 6),
      ev({ agent: "writer", role: "member", content: "正文" }),
      usage("writer", 1, 1), // its memory update, before the request ends
      status("pending"),
    ]);
    expect(v.items.map((i) => [i.agent, i.usage?.total_tokens])).toEqual([
      ["lead", 110],
      ["writer", 123],
    ]);
    expect(Object.fromEntries(Object.entries(v.requestUsage).map(([a, u]) => [a, u.total_tokens]))).toEqual({ lead: 110, writer: 123 });
    v = foldEvents(v, [status("thinking"), usage("lead", 1, 1)]);
    expect(Object.keys(v.requestUsage)).toEqual(["lead"]);
    expect(v.agentTokens.lead.total_tokens).toBe(112);
    expect(v.pendingUsage).toEqual({ lead: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 } });
  });
});

describe("error notices", () => {
  it("offer the user's last message before them to send again", () => {
    let v = emptyView();
    v = foldEvents(v, [ev({ agent: "system", role: "error", content: "消息未处理: room has no master agent configured" })]);
    v = addUserMessage(v, "小明", "写一份计划");
    v = foldEvents(v, [ev({ agent: "boss", role: "master", content: "好的" })]);
    v = addUserMessage(v, "小明", "继续");
    v = foldEvents(v, [
      ev({ agent: "system", role: "error", content: "boss 调用模型失败: llm stream: status 500: boom" }),
      ev({ agent: "system", role: "master", content: "[系统] 阶段提示" }),
    ]);
    const notices = v.items.filter(isErrorNotice);
    expect(notices.map((i) => i.content)).toEqual([
      "消息未处理: room has no master agent configured",
      "boss 调用模型失败: llm stream: status 500: boom",
    ]);
    // The first notice has no user message before it; the phase notice is no error.
    expect(Object.values(resendTexts(v.items))).toEqual(["继续"]);
    expect(resendTexts(v.items)[notices[1].key]).toBe("继续");
  });

  it("a stopped reply's notice is no failure, and offers the message to send again", () => {
    let v = addUserMessage(emptyView(), "小明", "写一份计划");
    v = foldEvents(v, [
      ev({ agent: "boss", role: "master", content: "好的，先" }),
      ev({ agent: "system", role: "error", content: "boss 的回复已停止" }),
    ]);
    const notice = v.items[v.items.length - 1];
    expect([isErrorNotice(notice), stopNoticeAgent(notice)]).toEqual([false, "boss"]);
    expect(resendTexts(v.items)[notice.key]).toBe("写一份计划");
    expect(v.items.find((i) => i.agent === "boss")?.stopped).toBe(true);
    // The same after a reload.
    const rows = v.items.map((i, n) => ({ id: n + 1, agent: i.agent, role: i.role, content: i.content }));
    expect(foldStored(rows).map((i) => !!i.stopped)).toEqual([false, true, false]);
  });

  it("come back from the store as the same notices", () => {
    const v = withStored(emptyView(), [
      { id: 1, agent: "小明", role: "user", content: "你好", created_at: "2025-01-01 00:00:00" },
      { id: 2, agent: "system", role: "error", content: "boss 调用模型失败: x", created_at: "2025-01-01 00:00:01" },
    ]);
    expect(v.items.filter(isErrorNotice).map((i) => i.content)).toEqual(["boss 调用模型失败: x"]);
    expect(Object.values(resendTexts(v.items))).toEqual(["你好"]);
  });
});

describe("a reload shows what the live tab showed", () => {
  // What the live tab saw, and the rows the server stored of it (tool rounds,
  // the approval decision and the failure notice included).
  const proposed = [
    { to: "alice", task: "数字数" },
    { to: "bob", task: "写报告" },
    { to: "carol", task: "校对" },
  ];
  const approved = [
    { to: "alice", task: "数字数（只数正文）" },
    { to: "bob", task: "写报告" },
  ];
  const live: RoomEvent[] = [
    ev({ type: "room_status", status: "thinking" }),
    ev({ type: "approval_request", agent: "boss", assignments: proposed }),
    ev({ type: "room_status", status: "waiting", active_agent: "boss" }),
    ev({ type: "approval_decision", agent: "boss", action: "approved", assignments: proposed, approved }),
    ev({ type: "task_assign", from: "boss", to: "alice", task: "数字数（只数正文）" }),
    ev({ type: "task_assign", from: "boss", to: "bob", task: "写报告" }),
    ev({ type: "room_status", status: "working", active_agent: "alice" }),
    ev({ agent: "alice", role: "tool_use", content: "skill_word_count", streaming: true }),
    ev({ agent: "system", role: "error", content: "bob 调用模型失败: status 401: bad key" }),
    ev({ agent: "alice", role: "tool_use", content: "thinking", streaming: true }),
    ev({ agent: "alice", role: "tool_use", content: "skill_a, skill_b", streaming: true }),
    ev({ agent: "alice", role: "tool_use", content: "thinking", streaming: true }),
    ev({ agent: "alice", role: "tool_use", content: "" }),
    ev({ agent: "alice", role: "member", content: "一共 42 字" }),
    ev({ type: "room_status", status: "pending" }),
  ];
  const decision = { type: "approval_decision", agent: "boss", action: "approved", assignments: proposed, approved };
  const rows: StoredMessage[] = [
    { id: 1, agent: "boss", role: "approval", content: JSON.stringify(decision), title: "approved", part_type: "approval" },
    { id: 2, agent: "boss", role: "task_assign", content: "数字数（只数正文）", title: "alice" },
    { id: 3, agent: "boss", role: "task_assign", content: "写报告", title: "bob" },
    { id: 4, agent: "alice", role: "tool_use", content: "skill_word_count", part_type: "tool" },
    { id: 5, agent: "system", role: "error", content: "bob 调用模型失败: status 401: bad key" },
    { id: 6, agent: "alice", role: "tool_use", content: "skill_a, skill_b", part_type: "tool" },
    { id: 7, agent: "alice", role: "member", content: "一共 42 字" },
  ];
  const shown = (items: ChatItem[]) => items.map(({ key: _k, storedId: _s, time: _t, ...rest }) => rest);

  it("the same items, tool runs, decision and failed task", () => {
    const before = foldEvents(emptyView(), live).items;
    const after = withStored(emptyView(), rows).items;
    expect(shown(after)).toEqual(shown(before));
    expect(after.map((i) => i.kind)).toEqual(["approval", "task", "task", "tool", "message", "message"]);
    expect(after[3].calls).toEqual(["skill_word_count", "skill_a", "skill_b"]);
    expect(after[2]).toMatchObject({ to: "bob", ended: true, failed: true });
    expect(decidedTasks(after[0]).map((t) => [t.to, t.fate, t.task, t.was])).toEqual([
      ["alice", "edited", "数字数（只数正文）", "数字数"],
      ["bob", "kept", "写报告", undefined],
      ["carol", "dropped", "校对", undefined],
    ]);
  });

  it("a rejection shows its comment; an unreadable approval row is left out", () => {
    const rejected = { type: "approval_decision", agent: "boss", action: "rejected", content: "换个思路", assignments: proposed };
    const items = withStored(emptyView(), [
      { id: 1, agent: "boss", role: "approval", content: JSON.stringify(rejected), part_type: "approval" },
      { id: 2, agent: "boss", role: "approval", content: "{not json", part_type: "approval" },
    ]).items;
    expect(items.length).toBe(1);
    expect(items[0]).toMatchObject({ kind: "approval", decision: "rejected", content: "换个思路" });
    expect(decidedTasks(items[0]).map((t) => t.fate)).toEqual(["rejected", "rejected", "rejected"]);
  });

  it("a member's next tool run after its reply is an item of its own", () => {
    const items = withStored(emptyView(), [
      { id: 1, agent: "alice", role: "tool_use", content: "skill_a", part_type: "tool" },
      { id: 2, agent: "alice", role: "member", content: "一" },
      { id: 3, agent: "alice", role: "tool_use", content: "skill_b", part_type: "tool" },
    ]).items;
    expect(items.map((i) => [i.kind, i.calls, i.streaming])).toEqual([
      ["tool", ["skill_a"], false],
      ["message", undefined, false],
      ["tool", ["skill_b"], false],
    ]);
  });
});
