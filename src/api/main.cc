// The process entry point: configuration from the environment, the data
// directories, the store, the server.
#include <sys/resource.h>

#include "api/server.h"
#include "api/settings.h"
#include "base/fs.h"
#include "base/log.h"
#include "store/store.h"

int main() {
  using namespace orv;
  // Connections are bounded below the descriptor limit: raise its soft
  // value (up to 65536, which child processes inherit) where allowed.
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536 &&
                   rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max < 65536 ? rl.rlim_max : 65536;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
  api::Settings s = api::ReadSettings();
  for (const auto& dir : {s.agentsDir, s.skillsDir, s.roomsDir, s.usersDir, s.teamsDir})
    (void)MakeDirs(dir);
  RemoveStaleTempFiles({s.agentsDir, s.skillsDir, s.roomsDir, s.usersDir, s.teamsDir});

  auto st = store::Store::New(s.dbPath);
  if (!st) Fatalf("初始化数据库失败: %s", st.error().message().c_str());

  auto server = api::Server::New(s.agentsDir, s.skillsDir, s.roomsDir, s.usersDir,
                                 std::move(*st), s.teamsDir);
  server->Configure(s);
  Logf("orvanta server starting on %s", s.addr.c_str());
  auto err = server->Start(s.addr);
  Fatalf("%s", err ? "server stopped" : err.error().message().c_str());
}
