#include "api/rest.h"
#include "api/routes.h"
#include "api/server.h"

namespace orv::api {

void RegisterScheduleRoutes(Server&, const AddRoute&) {}

}  // namespace orv::api

namespace orv::api {

void Server::initScheduler() {}
void Server::syncSchedulerRooms() {}

}  // namespace orv::api
