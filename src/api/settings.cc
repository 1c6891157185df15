#include "api/settings.h"

#include <cstdlib>

namespace orv::api {
namespace {

void FromEnv(const char* name, std::string& field) {
  const char* v = std::getenv(name);
  if (v != nullptr && *v != '\0') field = v;
}

}  // namespace

Settings ReadSettings() {
  Settings s;
  FromEnv("AGENTS_DIR", s.agentsDir);
  FromEnv("SKILLS_DIR", s.skillsDir);
  FromEnv("ROOMS_DIR", s.roomsDir);
  FromEnv("USERS_DIR", s.usersDir);
  FromEnv("TEAMS_DIR", s.teamsDir);
  FromEnv("ADDR", s.addr);
  FromEnv("DB_PATH", s.dbPath);
  return s;
}

}  // namespace orv::api
