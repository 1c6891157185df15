// The server's notices whose text the client reads to know what happened:
// no event field says it. The server writes them in src/room;
// notices.test.ts reads the server's sources and fails when a text here is
// not the one written there.

/** "<agent> 调用模型失败: <why>" (agent "system", role "error"): the agent's model call failed. */
export const MODEL_FAILURE = " 调用模型失败: ";

/** "《<document>》已完成，@master 请查阅。": a member's notice after it saved a document. */
export const COMPLETION_OPEN = "《";
export const COMPLETION_CLOSE = "》已完成，@master 请查阅。";

/** The agent whose model call failed, or null when the text is no such notice. */
export function failedAgent(content: string): string | null {
  const at = content.indexOf(MODEL_FAILURE);
  if (at <= 0) return null;
  const agent = content.slice(0, at);
  return /\s/.test(agent) ? null : agent;
}

/** A member's notice after a saved document (it is not the member's result). */
export function isCompletionNotice(content: string): boolean {
  return (
    content.startsWith(COMPLETION_OPEN) &&
    content.endsWith(COMPLETION_CLOSE) &&
    !content.slice(COMPLETION_OPEN.length, -COMPLETION_CLOSE.length).includes("》")
  );
}

/** "<agent> 的回复已停止" (agent "system", role "error"): the user stopped the agent's reply; its text so far is stored before it. */
export const STOPPED = " 的回复已停止";

/** The agent whose reply the user stopped, or null when the text is no such notice. */
export function stoppedAgent(content: string): string | null {
  if (!content.endsWith(STOPPED)) return null;
  const agent = content.slice(0, -STOPPED.length);
  return agent && !/\s/.test(agent) ? agent : null;
}
