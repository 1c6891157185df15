#include "api/server.h"

#include <chrono>
#include <thread>
#include <vector>

#include "api/rest.h"
#include "api/resume.h"
#include "api/ws_message.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/nfc.h"
#include "base/spawn.h"

namespace orv::api {

std::unique_ptr<Server> Server::New(std::filesystem::path agentsDir,
                                    std::filesystem::path skillsDir, std::filesystem::path roomsDir,
                                    std::filesystem::path usersDir,
                                    std::shared_ptr<store::Store> store,
                                    std::filesystem::path teamsDir) {
  std::unique_ptr<Server> s(new Server());
  s->agentsDir_ = std::move(agentsDir);
  s->skillsDir_ = std::move(skillsDir);
  s->roomsDir_ = std::move(roomsDir);
  s->usersDir_ = std::move(usersDir);
  s->teamsDir_ = std::move(teamsDir);
  s->store_ = std::move(store);
  s->mcpServers_ = std::make_shared<mcp::Registry>(mcp::LoadConfig(mcp::ConfigPath()));
  s->loadUser();
  Server* self = s.get();
  s->rooms_ = std::make_unique<RoomRegistry>(
      RoomRegistry::Dirs{s->roomsDir_, s->agentsDir_, s->teamsDir_}, s->store_,
      [self](const std::filesystem::path& dir) {
        return room::Room::Open(
            dir,
            {self->agentsDir_, self->skillsDir_, self->user_, self->store_,
             [self](const room::Event& ev) { self->broadcast(ev.RoomID, ev); }, self->mcpServers_});
      },
      [self](const RoomRegistry::RoomMap& rooms) { self->syncSchedulerRooms(rooms); });
  // The scheduler first, so that the first table reaches it.
  s->initScheduler();
  s->rooms_->ReloadAll();
  s->routes();
  return s;
}

Server::~Server() {
  // What calls back into the server ends first: the HTTP side (its threads
  // are joined), the scheduler, then the rooms' requests, which emit into
  // the client registry.
  httpServer_.reset();
  if (scheduler_) scheduler_->Stop();
  if (rooms_) rooms_->CloseAll();
}

void Server::loadUser() {
  if (auto u = user::User::Load(usersDir_)) {
    user_ = std::move(*u);
    return;
  }
  user_ = user::User::Default(usersDir_);
  // Only a failed load writes the default files, and only where none exist,
  // so a USER.md that failed to parse and an edited PROFILE.md are left as
  // they are.
  auto dir = usersDir_ / "default";
  auto write = [&](const char* file, std::string_view text) -> Status {
    if (Exists(dir / file)) return {};
    return WriteFile(dir / file, text);
  };
  Status st = MakeDirs(dir);
  if (st) st = write("USER.md", user::DefaultUserMd());
  if (st) st = write("PROFILE.md", user::kDefaultProfileMd);
  if (!st) Logf("the default user's files were not written: %s", st.error().message().c_str());
}

void Server::broadcast(const std::string& roomID, const room::Event& event) {
  clients_.Broadcast(roomID, event);
}

void Server::routes() {
  // Every path under /api that no row takes answers 404 from the router.
  router_.NotFoundPrefix("/api");
  http::Router::Group api = router_.Prefix("/api");
  // Requests that change state from a page of another site are refused.
  AddRoute add = [&api](std::string method, std::string path, http::Handler h) {
    api.Handle(std::move(method), std::move(path),
               [h = std::move(h)](const http::Request& req) -> http::Response {
                 if (ForeignOriginWrite(req)) return ErrorResponse(403, "forbidden origin");
                 return h(req);
               });
  };
  RegisterRoomRoutes(*this, add);
  RegisterAgentRoutes(*this, add);
  RegisterAgentModelRoutes(*this, add);
  RegisterTeamRoutes(*this, add);
  RegisterScheduleRoutes(*this, add);
  RegisterWorkspaceRoutes(*this, add);
  RegisterMcpRoutes(*this, add);
  RegisterSearchRoutes(*this, add);
  RegisterForkRoutes(*this, add);
  RegisterExportRoutes(*this, add);
  RegisterRequestRoutes(*this, add);
  RegisterRosterRoutes(*this, add);
  RegisterPriceRoutes(*this, add);
}

namespace {

// The address to open in a browser on this machine: the listen address's
// host ("127.0.0.1" for all interfaces), the bound port, and the token.
std::string BrowserAddress(std::string_view addr, int port, const std::string& token) {
  std::string_view host = addr.substr(0, addr.rfind(':'));
  if (host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::") host = "127.0.0.1";
  std::string out = "http://" + std::string(host) + ":" + std::to_string(port) + "/";
  if (!token.empty()) out += "?token=" + token;
  return out;
}

}  // namespace

Status Server::Start(std::string_view addr) {
  http::ServerOptions opts;
  opts.static_root = "web/dist";
  opts.websocket_pattern = "/ws/:roomID";
  // A `since` that is not a number is refused before the upgrade.
  opts.websocket.check = [](const http::Request& req) -> std::optional<http::Response> {
    auto resume = ParseResume(req);
    if (!resume) return ErrorResponse(400, resume.error().message());
    return std::nullopt;
  };
  opts.websocket.on_open = [this](const auto& conn, const http::Request& req) {
    onWsOpen(conn, req);
  };
  opts.websocket.on_message = [this](const auto& conn, std::string msg) {
    onWsMessage(conn, std::move(msg));
  };
  opts.websocket.on_close = [this](const auto& conn) { onWsClose(conn); };
  opts.header_timeout = settings_.headerTimeout;
  opts.body_timeout = settings_.bodyTimeout;
  opts.idle_timeout = settings_.idleTimeout;
  opts.write_stall_time = settings_.writeTimeout;
  opts.max_connections = settings_.maxConnections;
  opts.websocket_total_bytes = settings_.maxWebSocketBytes;
  opts.check_host = true;
  opts.allowed_hosts = settings_.allowedHosts;
  if (!settings_.authOff) opts.access_token = settings_.token;
  httpServer_ = std::make_unique<http::Server>(router_, std::move(opts));
  auto port = httpServer_->Listen(addr);
  if (!port) return Fail(std::move(port).error());
  if (!httpServer_->LoopbackOnly()) {
    if (settings_.authOff)
      return Fail(Sprintf(
          "refusing to listen on %.*s beyond the loopback interface with ORVANTA_AUTH=none: "
          "anyone who can reach it could run commands on this machine; drop ORVANTA_AUTH=none or "
          "listen on 127.0.0.1",
          static_cast<int>(addr.size()), addr.data()));
    Logf(
        "warning: listening on %.*s beyond the loopback interface: anyone who can reach it and "
        "holds the access token can create agents and run their skills' commands on this machine",
        static_cast<int>(addr.size()), addr.data());
  }
  Logf("open %s", BrowserAddress(addr, *port, settings_.authOff ? "" : settings_.token).c_str());
  {
    MutexLock lock(lifeMu_);
    if (shutDown_) return {};
    serving_ = httpServer_.get();
    // The scheduler's loop runs on its own thread until Shutdown (or the
    // server's end) stops it.
    if (scheduler_) scheduler_->Start();
  }
  return httpServer_->Serve();
}

void Server::Shutdown() {
  http::Server* serving = nullptr;
  {
    MutexLock lock(lifeMu_);
    if (shutDown_) return;
    shutDown_ = true;
    serving = serving_;
  }
  Log("orvanta server shutting down");
  if (scheduler_) scheduler_->Stop();

  // Every room's request is cancelled first, so that nothing the HTTP side
  // waits for keeps running.
  rooms_->ShutdownAll();
  if (serving) serving->Stop();
  // MCP servers first, so that they see their stdin close before any
  // signal; then every other child's group (skill commands, git).
  if (mcpServers_) mcpServers_->StopAll();
  TerminateAllChildren(std::chrono::milliseconds(1500));
  // The requests wind down: each stores its reply so far and the notice.
  rooms_->CloseAll();
  if (store_) {
    if (auto st = store_->Close(); !st) Logf("close store: %s", st.error().message().c_str());
  }
  Log("orvanta server stopped");
}

void Server::onWsOpen(const std::shared_ptr<http::WebSocketConnection>& conn,
                      const http::Request& req) {
  auto resume = ParseResume(req);
  std::string roomID = req.Param("roomID");
  if (auto r = rooms_->Find(roomID)) roomID = r->dir().filename().string();  // its key, in its form
  clients_.Add(roomID, conn, resume ? *resume : std::nullopt);
}

void Server::onWsClose(const std::shared_ptr<http::WebSocketConnection>& conn) {
  clients_.Remove(conn);
}

void Server::onWsMessage(const std::shared_ptr<http::WebSocketConnection>& conn,
                         std::string message) {
  auto msg = DecodeInbound(message);
  if (!msg) return;
  std::string roomID = clients_.RoomOf(conn);
  auto r = rooms_->Find(roomID);
  if (!r) return;

  if (msg->Type == "stop") {
    r->Stop();
  } else if (msg->Type == "set_mode") {
    if (msg->Mode != "plan" && msg->Mode != "build") return;
    r->parts().conversation().setMode(msg->Mode);
    room::Event ev;
    ev.Type = room::event::kModeChange;
    ev.RoomID = roomID;
    ev.Mode = msg->Mode;
    broadcast(roomID, ev);
  } else if (msg->Type == "approve_assignments" || msg->Type == "reject_assignments") {
    room::ApprovalAnswer answer;
    answer.reject = msg->Type == "reject_assignments";
    answer.comment = std::move(msg->Comment);
    answer.approved = std::move(msg->Assignments);
    if (auto st = r->AnswerApproval(std::move(answer)); !st)
      Logf("[room %s] %s ignored: %s", roomID.c_str(), msg->Type.c_str(),
           st.error().message().c_str());
  } else if (msg->Type == "run_command" || msg->Type == "run_all_commands" ||
             msg->Type == "refuse_command") {
    room::ApprovalAnswer answer;
    answer.subject = room::ApprovalAnswer::kCommand;
    answer.reject = msg->Type == "refuse_command";
    answer.runAll = msg->Type == "run_all_commands";
    answer.comment = std::move(msg->Comment);
    if (auto st = r->AnswerApproval(std::move(answer)); !st)
      Logf("[room %s] %s ignored: %s", roomID.c_str(), msg->Type.c_str(),
           st.error().message().c_str());
  } else if (msg->Type == "user_message") {
    std::string name = msg->UserName.empty() ? user_->GetName() : msg->UserName;
    // The room's resuming tabs see the message too, the sender's included,
    // so that its numbers have no gap (it shows its own message once).
    room::Event echo;
    echo.Type = "user_message";
    echo.RoomID = roomID;
    echo.Agent = name;
    echo.Content = msg->Content;
    clients_.ToResumers(roomID, echo);
    // The request takes its place in the room's line here, on the reading
    // thread, so the room serves one connection's messages in their order.
    auto logError = [roomID](const Status& st) {
      if (!st)
        Logf("[room %s] HandleUserMessage error: %s", roomID.c_str(), st.error().message().c_str());
    };
    logError(
        r->Submit({Context::Background(), std::move(name), std::move(msg->Content), logError}));
  }
}

}  // namespace orv::api
