// The process entry point: configuration from the environment, the data
// directories, the store, the server.
#include "api/server.h"
#include "api/settings.h"
#include "base/fs.h"
#include "base/log.h"
#include "store/store.h"

int main() {
  using namespace orv;
  api::Settings s = api::ReadSettings();
  for (const auto& dir : {s.agentsDir, s.skillsDir, s.roomsDir, s.usersDir, s.teamsDir})
    (void)MakeDirs(dir);

  auto st = store::Store::New(s.dbPath);
  if (!st) Fatalf("初始化数据库失败: %s", st.error().message().c_str());

  auto server = api::Server::New(s.agentsDir, s.skillsDir, s.roomsDir, s.usersDir,
                                 std::move(*st), s.teamsDir);
  Logf("orvanta server starting on %s", s.addr.c_str());
  auto err = server->Start(s.addr);
  Fatalf("%s", err ? "server stopped" : err.error().message().c_str());
}
