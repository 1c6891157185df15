// Handlers of a room's working files and past: workspace documents and their
// saved versions, the task list, the daily history files, the stored
// messages and the summed token usage. They address a room by the `id` path
// parameter as a directory name and store key, without the room registry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/request.h"
#include "base/json.h"
#include "store/store.h"

namespace orv::api {

class Server;

// The decimal integer at the start of `s`: leading blanks and one sign are
// allowed and reading stops at the first non-digit ("20abc" → 20). Nothing
// when `s` does not begin with a number or the number does not fit 64 bits;
// a fitting value outside the range of int is clamped to it.
std::optional<int> LeadingInt(std::string_view s);

// The message list of one day's history file (the answer of GET …/messages
// when there is no store): records {"id", "agent", "role", "content"}, the id
// being the block's index among the pieces of the text split at "\n**[".
// Null when no block yields a message.
OrderedJson ParseHistoryMessages(std::string_view text);

// The response body of the message endpoint for stored messages: a JSON list
// of records {"id", "agent", "role", "content", "filename", "title",
// "group_id", "created_at", "part_type"}, the last five left out when empty,
// by the JSON rules of DumpJson, and a line feed. No messages give "[]\n".
std::string MessagesBody(const std::vector<store::Message>& msgs);

// The route handlers (path parameters `id`, `file`, `version`).
http::Response listWorkspace(const Server& s, const http::Request& req);
http::Response getWorkspaceFile(const Server& s, const http::Request& req);
http::Response putWorkspaceFile(const Server& s, const http::Request& req);
http::Response getFileVersions(const Server& s, const http::Request& req);
http::Response getFileVersion(const Server& s, const http::Request& req);
http::Response revertFileVersion(const Server& s, const http::Request& req);
http::Response getTasks(const Server& s, const http::Request& req);
http::Response listHistory(const Server& s, const http::Request& req);
http::Response getMessages(const Server& s, const http::Request& req);
http::Response getTokenUsage(const Server& s, const http::Request& req);

}  // namespace orv::api
