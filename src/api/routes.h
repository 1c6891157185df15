// Registration of the REST routes under "/api", one function per area.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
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

// The documents of a workspace directory, sub-directories included: (name
// relative to it with "/", text) of every regular file up to maxBytes that
// holds no NUL byte; names beginning with "." are left out.
std::vector<std::pair<std::string, std::string>> ReadWorkspaceDocuments(
    const std::filesystem::path& workspace, uint64_t maxBytes);  // search.cc
// Indexes the workspace files of every loaded room that the search index
// does not hold as they are (files written before the index, or outside
// the server). Called once at start.
void IndexWorkspaces(Server& s);  // search.cc

}  // namespace orv::api
