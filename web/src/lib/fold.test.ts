import { describe, expect, it } from "vitest";
import { addUserMessage, emptyView, foldEvents, isErrorNotice, prependStored, resendTexts, withStored } from "./fold";
import type { RoomEvent } from "./types";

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
    const v = foldEvents(emptyView(), [...(before as RoomEvent[]), ev({ agent: "boss", role: "master", content: "final", action: "replace" })]);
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
    expect(v.items.filter((i) => i.kind === "task").map((i) => [i.to, i.done])).toEqual([["alice", true], ["bob", false]]);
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
    const done = foldEvents(emptyView(), [frag("boss", "master", "整句"), ev({ agent: "boss", role: "master" }), { type: "room_status", room_id: "r", status: "pending" }]);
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

  it("after a reset takes the server's text and drops streams that ended meanwhile", () => {
    const v1 = foldEvents(emptyView(), [ev({ agent: "u", role: "user", content: "q" }), frag("boss", "master", "ab"), frag("w", "member", "x")]);
    const v2 = foldEvents(v1, [resume({ reset: true, streams: [{ agent: "boss", role: "master", content: "abcdef" }] })]);
    expect(v2.items.map((i) => [i.agent, i.content, i.streaming])).toEqual([
      ["u", "q", false],
      ["boss", "abcdef", true],
    ]);
    expect(Object.keys(v2.open)).toHaveLength(1);
    const v3 = foldEvents(v2, [frag("boss", "master", "g")]);
    expect(v3.items[1].content).toBe("abcdefg");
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
    expect(v.items.map((i) => i.kind)).toEqual(["message", "task", "artifact", "artifact", "message", "message"]);
    expect(v.items[1]).toMatchObject({ from: "boss", to: "alice", task: "写" });
    v = foldEvents(v, [frag("boss", "master", "中")]);
    expect(v.items[v.items.length - 1].content).toBe("流式中");
  });

  it("prepends older pages without duplicates", () => {
    const v = prependStored(withStored(emptyView(), rows.slice(2)), rows.slice(0, 3));
    expect(v.items.map((i) => i.storedId)).toEqual([1, 2, 3, 4, 5]);
  });

  it("adds the user's own message locally", () => {
    const v = addUserMessage(emptyView(), "用户", "你好");
    expect(v.items[0]).toMatchObject({ role: "user", agent: "用户", content: "你好" });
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

  it("come back from the store as the same notices", () => {
    const v = withStored(emptyView(), [
      { id: 1, agent: "小明", role: "user", content: "你好", created_at: "2025-01-01 00:00:00" },
      { id: 2, agent: "system", role: "error", content: "boss 调用模型失败: x", created_at: "2025-01-01 00:00:01" },
    ]);
    expect(v.items.filter(isErrorNotice).map((i) => i.content)).toEqual(["boss 调用模型失败: x"]);
    expect(Object.values(resendTexts(v.items))).toEqual(["你好"]);
  });
});
