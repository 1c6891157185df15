// Records of the search index, the document history and the request spans.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orv::store {

// One search result. Snippet marks the matched text with \x02 before and
// \x03 after each match.
struct SearchHit {
  std::string Kind;  // "message" or "document"
  std::string RoomID;
  std::string Agent;
  std::string Role;                // messages only
  int64_t MessageID = 0;           // messages only
  std::optional<int64_t> GroupID;  // messages only
  std::string Filename;            // the document's name, or the message's file
  std::string Time;                // UTC "YYYY-MM-DD HH:MM:SS"
  std::string Snippet;
  double Score = 0;      // lower is better (bm25)
  int64_t Position = 0;  // messages: the rows of the room before it, oldest first
};

// One saved text of a workspace document (or its removal), with the newest
// message of the room at that moment.
struct DocumentSave {
  int64_t ID = 0;
  std::string RoomID;
  std::string Filename;
  std::string Content;
  std::string Agent;
  int64_t AfterMessage = 0;  // the room's largest message id when saved; 0 before any
  bool Removed = false;
  // Found on disk by the start-up pass rather than written through the
  // workspace: the text as it was then, not a save at that moment.
  bool Observed = false;
  std::string CreatedAt;
};

// One timed step of a request.
struct Span {
  int64_t ID = 0;
  std::string RoomID;
  int64_t GroupID = 0;   // the user message that started the request
  int64_t ParentID = 0;  // 0 for the request's root
  std::string Kind;      // "request", "iteration", "model", "member", "tool", ...
  std::string Name;
  std::string Agent;
  int64_t StartMs = 0;  // Unix milliseconds
  int64_t EndMs = 0;
  std::string Status;  // "ok", "failed", "stopped", "limit"
  std::string Error;
  std::string Attrs;      // a JSON object of the kind's figures (model, tokens, exit, ...)
  int64_t MessageID = 0;  // the message the span produced, 0 when none
  // For the export only, never stored: the request's W3C trace id (32 lower
  // case hex digits, random per request) and the random number its spans'
  // ids are made from (see trace::OtlpSpanID).
  std::string TraceID;
  uint64_t SpanSeed = 0;
};

}  // namespace orv::store
