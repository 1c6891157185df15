// The room page's part of search, fork and timelines: opening at a message
// or document that a search hit or a timeline bar asks for, the message
// actions' context, and the timeline dialog.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { highlightMessage, onFocus, takeFocus, type Focus } from "../lib/insight";
import { roomHref } from "../lib/route";
import { MessageActionsContext } from "./MessageActions";
import { TimelineDialog } from "./Timeline";

export function useRoomInsight(opts: {
  roomId: string;
  /** Shows the stored messages around `position` (the page holding it). */
  showAround: (messageId: number, position?: number) => Promise<void>;
  openDoc: (file: string) => void;
  onRoomsChanged: () => void;
}) {
  const { roomId } = opts;
  const [timeline, setTimeline] = useState<number | null | undefined>(undefined);
  const apply = (f: Focus) => {
    if (f.file) opts.openDoc(f.file);
    else if (f.messageId) void opts.showAround(f.messageId, f.position).then(() => highlightMessage(f.messageId!));
  };
  useEffect(
    () =>
      onFocus((f) => {
        if (f.room === roomId && takeFocus(roomId)) apply(f);
      }),
    [roomId],
  );
  /** Call once the room's first page is shown. */
  const loaded = () => {
    const f = takeFocus(roomId);
    if (f) apply(f);
  };
  const wrap = (children: ComponentChildren) => (
    <MessageActionsContext.Provider
      value={{
        roomId,
        onForked: (id) => {
          opts.onRoomsChanged();
          location.hash = roomHref(id);
        },
        onTimeline: (g) => setTimeline(g),
      }}
    >
      {children}
      {timeline !== undefined && (
        <TimelineDialog
          roomId={roomId}
          group={timeline}
          onClose={() => setTimeline(undefined)}
          onJump={(id, pos) => apply({ room: roomId, messageId: id, position: pos })}
        />
      )}
    </MessageActionsContext.Provider>
  );
  return { wrap, loaded, openRequests: () => setTimeline(null) };
}
