// The server's configuration from environment variables, each falling back
// to its default when unset or empty: the seven of the data directories,
// the address and the database, and the bounds that keep hostile input and
// idle clients from exhausting the machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "hub/install.h"

namespace orv::api {

struct Settings {
  std::string agentsDir = "agents";
  std::string skillsDir = "skills";
  std::string roomsDir = "rooms";
  std::string usersDir = "users";
  std::string teamsDir = "teams";
  // Loopback only unless an address says otherwise.
  std::string addr = "127.0.0.1:8080";
  std::string dbPath = "data.db";

  // ALLOWED_HOSTS: host names served besides the loopback names (comma
  // separated; "*" turns the Host check off).
  std::vector<std::string> allowedHosts;
  // MAX_ZIP_BYTES, MAX_ZIP_ENTRY_BYTES, MAX_ZIP_ENTRIES: bounds of an
  // uploaded archive's extraction.
  hub::ZipLimits zip;
  // MAX_FILE_BYTES: the largest file that the file-reading endpoints load.
  uint64_t maxFileBytes = 64ull << 20;
  // HEADER_TIMEOUT, BODY_TIMEOUT, IDLE_TIMEOUT (seconds) and
  // MAX_CONNECTIONS: time limits of reading a request and the number of
  // open connections.
  std::chrono::milliseconds headerTimeout{10'000};
  std::chrono::milliseconds bodyTimeout{300'000};
  std::chrono::milliseconds idleTimeout{60'000};
  // WRITE_TIMEOUT (seconds): an answer that makes no progress this long
  // closes its connection.
  std::chrono::milliseconds writeTimeout{30'000};
  size_t maxConnections = 1000;
  // The access token that every /api request and WebSocket upgrade needs:
  // ORVANTA_TOKEN, else the one kept beside the database (access_token.h;
  // filled in by the caller). ORVANTA_AUTH=none turns the check off.
  std::string token;
  bool authOff = false;
};

// Reads the environment. A number that does not parse keeps its default and
// is logged.
Settings ReadSettings();

}  // namespace orv::api
