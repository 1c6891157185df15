// The schedule endpoints of a server without a store: every change goes
// through schedules.json in the room folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "api/http/client_for_tests.h"
#include "api/server.h"
#include "base/fs.h"
#include "base/json.h"
#include "support/test_support.h"

namespace orv::api {
namespace {

using http::HttpTestClient;

// One server for the whole suite. It serves until the process ends (the
// server has no way to stop), so it is made once and never destroyed.
class FileEndpoints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new test::ScratchDir();
    dir->Write("rooms/r1/room.md", "---\nname: r1\ntype: project\n---\n");
    (void)MakeDirs(dir->path() / "rooms" / "r2");
    auto p = dir->path();
    server = Server::New(p / "agents", p / "skills", p / "rooms", p / "users", nullptr, p / "teams")
                 .release();
    port = FreePort();
    std::thread([] { (void)server->Start("127.0.0.1:" + std::to_string(port)); }).detach();
    for (int i = 0; i < 500; ++i) {
      HttpTestClient c;
      if (c.Connect("127.0.0.1", port)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "server did not listen on " << port;
  }
  static void TearDownTestSuite() {
    delete dir;  // the server's checks then find no rooms folder
    dir = nullptr;
  }

  // A port that was free a moment ago.
  static int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int p = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      p = ntohs(a.sin_port);
    ::close(fd);
    return p;
  }

  http::TestResponse Do(std::string_view method, std::string_view target,
                        std::string_view body = {}) {
    HttpTestClient c;
    EXPECT_TRUE(c.Connect("127.0.0.1", port));
    auto r = c.Do(method, target, body, {{"Content-Type", "application/json"}});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : http::TestResponse{};
  }
  std::string File(const std::string& room) {
    auto t = ReadFile(dir->path() / "rooms" / room / "schedules.json");
    return t ? *t : "<missing>";
  }

  static test::ScratchDir* dir;
  static Server* server;
  static int port;
};

test::ScratchDir* FileEndpoints::dir = nullptr;
Server* FileEndpoints::server = nullptr;
int FileEndpoints::port = 0;

TEST_F(FileEndpoints, CreateUpdateRunDelete) {
  EXPECT_EQ(Do("GET", "/api/rooms/r1/schedules").body, "[]\n");

  // The answer echoes the request: no creation time, no default user name.
  auto created = Do("POST", "/api/rooms/r1/schedules",
                    R"({"cron": "0 9 * * *", "message": "hi", "enabled": false})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto rec = ParseOrderedJson(created.body).value();
  std::string sid = rec["id"].get<std::string>();
  EXPECT_EQ(created.body, R"({"id":")" + sid +
                              R"(","room_id":"r1","cron":"0 9 * * *","message":"hi",)"
                              R"("user_name":"","enabled":true,"once":false,"created_at":"",)"
                              R"("last_run_at":""})"
                              "\n");
  auto stored = ParseOrderedJson(File("r1")).value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["user_name"], "scheduler");
  EXPECT_NE(stored[0]["created_at"], "");

  // Without a store the once-only time is checked.
  auto badOnce = Do("POST", "/api/rooms/r1/schedules", R"({"cron": "tomorrow", "once": true})");
  EXPECT_EQ(badOnce.status, 400);
  EXPECT_NE(badOnce.body.find("无效的单次时间格式，应为 YYYY-MM-DD HH:MM: "), std::string::npos);

  // Update keeps the stored user name when none is sent.
  auto up = Do("PUT", "/api/rooms/r1/schedules/" + sid,
               R"({"cron": "*/5 * * * *", "message": "changed", "enabled": true})");
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, "{\"status\":\"ok\"}\n");
  auto list = ParseOrderedJson(Do("GET", "/api/rooms/r1/schedules").body).value();
  EXPECT_EQ(list[0]["message"], "changed");
  EXPECT_EQ(list[0]["user_name"], "scheduler");
  auto missingUp = Do("PUT", "/api/rooms/r1/schedules/nope", R"({"cron": "* * * * *"})");
  EXPECT_EQ(missingUp.status, 400);
  EXPECT_EQ(missingUp.body, "{\"error\":\"schedule nope not found\"}\n");

  // Run by hand: the room is loaded (it has no master, so its handling fails
  // in the background), and the run is recorded in the file.
  auto run = Do("POST", "/api/rooms/r1/schedules/" + sid + "/run");
  EXPECT_EQ(run.status, 200);
  EXPECT_EQ(run.body, "{\"status\":\"triggered\"}\n");
  list = ParseOrderedJson(File("r1")).value();
  EXPECT_NE(list[0]["last_run_at"], "");

  auto missingDel = Do("DELETE", "/api/rooms/r1/schedules/nope");
  EXPECT_EQ(missingDel.status, 404);
  EXPECT_EQ(missingDel.body, "{\"error\":\"schedule nope not found\"}\n");
  EXPECT_EQ(Do("DELETE", "/api/rooms/r1/schedules/" + sid).status, 200);
  EXPECT_EQ(File("r1"), "[]");
}

TEST_F(FileEndpoints, FileErrors) {
  // A room folder that does not exist cannot take a schedule.
  auto noFolder = Do("POST", "/api/rooms/ghost/schedules", R"({"cron": "* * * * *"})");
  EXPECT_EQ(noFolder.status, 400);
  EXPECT_FALSE(Exists(dir->path() / "rooms" / "ghost"));
  // A broken file is reported by the list and left alone by changes.
  dir->Write("rooms/r2/schedules.json", "{broken");
  EXPECT_EQ(Do("GET", "/api/rooms/r2/schedules").status, 500);
  EXPECT_EQ(Do("POST", "/api/rooms/r2/schedules", R"({"cron": "* * * * *"})").status, 400);
  EXPECT_EQ(File("r2"), "{broken");
  // r2 has a folder but is not a loaded room.
  dir->Write("rooms/r2/schedules.json", "[]");
  auto created = Do("POST", "/api/rooms/r2/schedules", R"({"cron": "* * * * *"})");
  ASSERT_EQ(created.status, 201);
  std::string sid = ParseOrderedJson(created.body).value()["id"].get<std::string>();
  auto run = Do("POST", "/api/rooms/r2/schedules/" + sid + "/run");
  EXPECT_EQ(run.status, 400);
  EXPECT_EQ(run.body, "{\"error\":\"room r2 not found\"}\n");
}

}  // namespace
}  // namespace orv::api
