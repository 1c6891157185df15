// Schedule endpoints, memory compression, and the wiring of the scheduler to
// the rooms, the store and the WebSocket broadcast.
#include <atomic>
#include <chrono>
#include <map>

#include "api/rest.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/log.h"
#include "base/safe_name.h"
#include "scheduler/database_schedules.h"
#include "scheduler/file_schedules.h"
#include "scheduler/scheduler.h"

namespace orv::api {

namespace sched = ::orv::scheduler;

namespace {

// The schedule routes check the room id with IsSafeName before the scheduler gets it and answer a
// bad one with this text. The compress-memory route looks the room up in the registry instead.
constexpr char kBadRoomID[] = "invalid room id";

// The scheduler's view of a room.
class RoomAdapter : public sched::RoomHandler {
 public:
  explicit RoomAdapter(std::shared_ptr<room::Room> r) : room_(std::move(r)) {}
  Status Submit(const Context& ctx, std::string userName, std::string userMsg, Done done) override {
    return room_->Submit({ctx, std::move(userName), std::move(userMsg), std::move(done)});
  }

 private:
  std::shared_ptr<room::Room> room_;
};

// A new schedule id: nanoseconds since the Unix epoch in decimal, made
// strictly increasing so that two creations in one clock tick differ.
std::string newScheduleID() {
  // Shared by all request threads; holds the last id given out.
  static std::atomic<int64_t> last{0};
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // If another thread stores its id first, the exchange fails and loads that id into `prev`. The
  // next round then computes from the newer value, so two threads cannot return the same number.
  int64_t prev = last.load();
  int64_t next;
  do {
    // With the last id at 500, a clock reading of 720 gives 720, while a reading of 500 or 480
    // gives 501. A clock that is set back therefore causes no repeat.
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  return std::to_string(next);
}

// The body as a schedule record. Undecodable bodies, of another content
// type too, are answered here with 400 {"error": the decoder's text}.
std::expected<sched::Schedule, http::Response> decodeSchedule(const http::Request& req) {
  auto body = BindJsonAnswered(req);
  if (!body) return std::unexpected(std::move(body).error());
  auto sch = sched::ScheduleFromJson(*body);
  if (!sch) return std::unexpected(ErrorResponse(400, sch.error().message()));
  return std::move(*sch);
}

http::Response listJson(const std::vector<sched::Schedule>& list) {
  OrderedJson out = OrderedJson::array();  // [] when empty
  for (const auto& s : list) out.push_back(sched::ToJson(s));
  return JsonResponse(200, out);
}

}  // namespace

void Server::initScheduler() {
  // The database when there is one, else a schedules.json per room folder.
  std::shared_ptr<sched::ScheduleStore> schedules;
  if (store_) {
    schedules = std::make_shared<sched::DatabaseSchedules>(store_);
  } else {
    schedules = std::make_shared<sched::FileSchedules>(roomsDir_);
  }
  scheduler_ = sched::Scheduler::New(std::move(schedules));
  scheduler_->Broadcast = [this](const std::string& roomID, const std::string& message,
                                 const std::string& userName) {
    room::Event ev;
    ev.Type = room::event::kScheduleRun;
    ev.RoomID = roomID;
    ev.Agent = userName;
    ev.Content = message;
    broadcast(roomID, ev);
  };
}

void Server::syncSchedulerRooms(const RoomRegistry::RoomMap& rooms) {
  if (!scheduler_) return;
  sched::Scheduler::RoomMap table;
  for (const auto& [id, r] : rooms) table[id] = std::make_shared<RoomAdapter>(r);
  scheduler_->SetRooms(std::move(table));
}

void RegisterScheduleRoutes(Server& s, const AddRoute& add) {
  // initScheduler ran before the routes are registered.
  std::shared_ptr<sched::Scheduler> sc = s.Scheduler();
  add("GET", "/rooms/:id/schedules", [sc](const http::Request& req) {
    std::string id = req.Param("id");
    // A name that could not be a room has no schedules.
    if (!IsSafeName(id)) return listJson({});
    auto list = sc->ListSchedules(id);
    if (!list) return ErrorResponse(500, list.error().message());
    return listJson(*list);
  });

  add("POST", "/rooms/:id/schedules", [sc](const http::Request& req) {
    std::string id = req.Param("id");
    if (!IsSafeName(id)) return ErrorResponse(400, kBadRoomID);
    auto sch = decodeSchedule(req);
    if (!sch) return std::move(sch).error();
    sch->ID = newScheduleID();
    auto created = sc->CreateSchedule(id, std::move(*sch));
    if (!created) return ErrorResponse(400, created.error().message());
    return JsonResponse(201, sched::ToJson(*created));
  });

  // Without a store an unknown id is refused like any other failure (400);
  // with one it is 404 "schedule not found".
  const bool stored = s.Store() != nullptr;
  add("PUT", "/rooms/:id/schedules/:sid", [sc, stored](const http::Request& req) {
    std::string id = req.Param("id");
    if (!IsSafeName(id)) return ErrorResponse(400, kBadRoomID);
    auto sch = decodeSchedule(req);
    if (!sch) return std::move(sch).error();
    if (auto up = sc->ChangeSchedule(id, req.Param("sid"), std::move(*sch)); !up)
      return ErrorResponse(stored && up.error().Is(ErrorCode::kNotFound) ? 404 : 400,
                           up.error().message());
    return OkResponse();
  });

  add("DELETE", "/rooms/:id/schedules/:sid", [sc](const http::Request& req) {
    std::string id = req.Param("id");
    if (!IsSafeName(id)) return ErrorResponse(400, kBadRoomID);
    if (auto st = sc->RemoveSchedule(id, req.Param("sid")); !st)
      return ErrorResponse(404, st.error().message());
    return OkResponse();
  });

  add("POST", "/rooms/:id/schedules/:sid/run", [sc](const http::Request& req) {
    std::string id = req.Param("id");
    if (!IsSafeName(id)) return ErrorResponse(400, kBadRoomID);
    if (auto st = sc->RunNow(Context::Background(), id, req.Param("sid")); !st)
      return ErrorResponse(400, st.error().message());
    Json body;
    body["status"] = "triggered";
    return JsonResponse(200, body);
  });

  add("POST", "/rooms/:id/compress-memory", [&s](const http::Request& req) {
    auto r = s.Rooms().Find(req.Param("id"));
    if (!r) return ErrorResponse(404, "room not found");
    // On the room's own background line.
    r->CompressAllMemory();
    Json body;
    body["status"] = "compressing";
    return JsonResponse(200, body);
  });
}

}  // namespace orv::api
