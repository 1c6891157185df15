// Registration of the REST routes under "/api", one function per area.
#pragma once

#include <functional>
#include <string>

#include "api/http/request.h"

namespace orv::api {

class Server;

// Adds one route below "/api" (method, path within the group, handler).
using AddRoute = std::function<void(std::string method, std::string path, http::Handler)>;

void RegisterRoomRoutes(Server& s, const AddRoute& add);       // rooms.cc
void RegisterAgentRoutes(Server& s, const AddRoute& add);      // agents.cc
void RegisterWorkspaceRoutes(Server& s, const AddRoute& add);  // workspace.cc
void RegisterTeamRoutes(Server& s, const AddRoute& add);       // teams.cc
void RegisterScheduleRoutes(Server& s, const AddRoute& add);   // schedules.cc
void RegisterMcpRoutes(Server& s, const AddRoute& add);        // mcp.cc

}  // namespace orv::api
