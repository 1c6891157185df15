/// <reference types="vite/client" />
import { describe, expect, it } from "vitest";
import { COMPLETION_CLOSE, COMPLETION_OPEN, failedAgent, isCompletionNotice, MODEL_FAILURE, STOPPED, stoppedAgent } from "./notices";

// The server's sources: the notices the client reads must be written there as they stand here.
const sources = import.meta.glob<string>("../../../src/**/*.{cc,h}", { query: "?raw", import: "default", eager: true });
const server = Object.values(sources).join("\n");
const literal = (s: string) => JSON.stringify(s).replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

describe("the server's notices the client reads", () => {
  it("are the texts the server writes", () => {
    // <agent> + " 调用模型失败: " + <why>
    expect(server).toMatch(new RegExp("\\+\\s*" + literal(MODEL_FAILURE) + "\\s*\\+"));
    // <agent> + " 的回复已停止"
    expect(server).toMatch(new RegExp("\\+\\s*" + literal(STOPPED) + "\\s*\\)"));
    // "《" + <document> + "》已完成，@master 请查阅。"
    expect(server).toMatch(new RegExp(literal(COMPLETION_OPEN) + "\\s*\\+[^;]*\\+\\s*" + literal(COMPLETION_CLOSE)));
  });

  it.each([
    ["boss 调用模型失败: llm stream: status 500", "boss"],
    ["writer-2 调用模型失败: 模型只返回了思考过程，没有给出回答", "writer-2"],
    ["消息未处理: boss 调用模型失败: x", null],
    ["保存文档 a.md 失败: 磁盘已满", null],
  ])("name the agent of a failed model call: %s", (text, agent) => {
    expect(failedAgent(text)).toBe(agent);
  });

  it.each([
    ["《大纲》已完成，@master 请查阅。", true],
    ["《市场调研 v2》已完成，@master 请查阅。", true],
    ["大纲已完成，@master 请查阅。", false],
    ["《大纲》已完成，@master 请查阅。另外《附录》已完成，@master 请查阅。", false],
    ["# 大纲\n\n正文", false],
  ])("tell a completion notice from a result: %s", (text, notice) => {
    expect(isCompletionNotice(text)).toBe(notice);
  });

  it.each([
    ["lead 的回复已停止", "lead"],
    ["的回复已停止", null],
    ["lead 调用模型失败: x 的回复已停止", null],
  ])("name the agent of a stopped reply: %s", (text, agent) => {
    expect(stoppedAgent(text)).toBe(agent);
  });
});
