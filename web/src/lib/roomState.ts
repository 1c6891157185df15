// The room page's view as a reducer over the event fold: live events, the
// stored history (latest page, older pages) and the user's own messages all
// change the view through one pure function.

import { addUserMessage, emptyView, endOpenTasks, foldEvents, prependStored, withStored, type FoldEvent, type RoomView } from "./fold";
import type { StoredMessage, TokenUsage } from "./types";

export type RoomAction =
  | { type: "reset" }
  | { type: "events"; events: FoldEvent[]; now: string }
  /** The stored state after a (re)load; fields left out keep their value. */
  | {
      type: "loaded";
      rows?: StoredMessage[];
      tokens?: TokenUsage;
      /** Each agent's stored usage. */
      agentTokens?: Record<string, TokenUsage>;
      tasks?: string;
      status?: string;
      mode?: string;
    }
  | { type: "older"; rows: StoredMessage[] }
  | { type: "user"; agent: string; content: string; time?: string };

export function roomReducer(v: RoomView, a: RoomAction): RoomView {
  switch (a.type) {
    case "reset":
      return emptyView();
    case "events":
      return foldEvents(v, a.events, a.now);
    case "loaded": {
      const next = a.rows ? withStored(v, a.rows) : { ...v };
      if (a.tokens) next.tokens = a.tokens;
      if (a.agentTokens) next.agentTokens = a.agentTokens;
      if (a.tasks !== undefined) next.tasks = a.tasks;
      if (a.status !== undefined) next.status = a.status;
      if (a.mode !== undefined) next.mode = a.mode || "plan";
      return next.status === "pending" ? endOpenTasks(next) : next;
    }
    case "older":
      return prependStored(v, a.rows);
    case "user":
      return addUserMessage(v, a.agent, a.content, a.time);
  }
}
