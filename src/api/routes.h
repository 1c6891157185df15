// Registration of the REST routes under "/api", one function per area.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/http/request.h"
#include "room/types.h"

namespace orv::api {

class Server;

// Adds one route below "/api" (method, path within the group, handler).
using AddRoute = std::function<void(std::string method, std::string path, http::Handler)>;

void RegisterRoomRoutes(Server& s, const AddRoute& add);        // rooms.cc
void RegisterAgentRoutes(Server& s, const AddRoute& add);       // agents.cc
void RegisterAgentModelRoutes(Server& s, const AddRoute& add);  // agent_model.cc
void RegisterWorkspaceRoutes(Server& s, const AddRoute& add);   // workspace.cc
void RegisterTeamRoutes(Server& s, const AddRoute& add);        // teams.cc
void RegisterScheduleRoutes(Server& s, const AddRoute& add);    // schedules.cc
void RegisterMcpRoutes(Server& s, const AddRoute& add);         // mcp.cc
void RegisterSearchRoutes(Server& s, const AddRoute& add);      // search.cc
void RegisterForkRoutes(Server& s, const AddRoute& add);        // fork.cc
void RegisterExportRoutes(Server& s, const AddRoute& add);      // export.cc
void RegisterRequestRoutes(Server& s, const AddRoute& add);     // requests.cc
void RegisterRosterRoutes(Server& s, const AddRoute& add);      // roster.cc
void RegisterPriceRoutes(Server& s, const AddRoute& add);       // prices.cc

// The name a new room gets from the name a client gave (rooms.cc): the key
// of the room that name already names (in any Unicode form), else its NFC.
std::string RoomNameFor(const Server& s, const std::string& given);

// The documents of a workspace directory, sub-directories included: (name
// relative to it with "/", text) of every regular file up to maxBytes that
// holds no NUL byte; names beginning with "." are left out.
std::vector<std::pair<std::string, std::string>> ReadWorkspaceDocuments(
    const std::filesystem::path& workspace, uint64_t maxBytes);  // search.cc
// The same documents as (name, path), found by reading each file in pieces,
// so that a large workspace is never held in memory.
std::vector<std::pair<std::string, std::filesystem::path>> ListWorkspaceDocuments(
    const std::filesystem::path& workspace, uint64_t maxBytes);  // search.cc
// The start-up pass (search.cc): indexes the workspace files of every
// loaded room that the search index does not hold as they are (files
// written before the index, or outside the server), one file at a time, on
// a thread of its own, so that the server listens at once. Search answers
// say "indexing": true while it runs. Stop (or the destructor) ends it
// between two files and joins it.
class WorkspaceIndexer {
 public:
  explicit WorkspaceIndexer(Server& s);
  ~WorkspaceIndexer();
  WorkspaceIndexer(const WorkspaceIndexer&) = delete;
  WorkspaceIndexer& operator=(const WorkspaceIndexer&) = delete;
  void Stop();

 private:
  void run(Server& s);
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
// Whether a WorkspaceIndexer's pass runs.
bool WorkspacesIndexing();

}  // namespace orv::api
