// The server's configuration: seven environment variables, each falling back
// to its default when unset or empty.
#pragma once

#include <string>

namespace orv::api {

struct Settings {
  std::string agentsDir = "agents";
  std::string skillsDir = "skills";
  std::string roomsDir = "rooms";
  std::string usersDir = "users";
  std::string teamsDir = "teams";
  std::string addr = ":8080";
  std::string dbPath = "data.db";
};

Settings ReadSettings();

}  // namespace orv::api
