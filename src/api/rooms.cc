#include "api/rest.h"
#include "api/routes.h"
#include "api/server.h"

namespace orv::api {

void RegisterRoomRoutes(Server&, const AddRoute&) {}

}  // namespace orv::api
