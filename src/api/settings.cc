/*
 * Builds one Settings value by laying environment variables over the struct's defaults. The
 * helpers share one lookup, take the field by reference, and leave it at its default when there is
 * no usable value. Bad numbers are logged, not returned, so the caller always gets a complete
 * result.
 */
#include "api/settings.h"

#include <cerrno>
#include <cstdlib>

#include "base/log.h"
#include "base/text.h"

namespace orv::api {
namespace {

// Gives null for an empty value too, so callers need one test. The pointer belongs to the
// environment; callers copy what they keep.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

void FromEnv(const char* name, std::string& field) {
  if (const char* v = Env(name)) field = v;
}

// A non-negative decimal number; a malformed one keeps `field`.
void NumberFromEnv(const char* name, uint64_t& field) {
  const char* v = Env(name);
  if (v == nullptr) return;
  // strtoull reports overflow only through errno and never clears it; a stale value would reject a
  // good number.
  errno = 0;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (errno != 0 || end == v || *end != '\0' || *v == '-') {
    Logf("ignoring %s=%s: not a number", name, Quote(v).c_str());
    return;
  }
  field = n;
}

void SecondsFromEnv(const char* name, std::chrono::milliseconds& field) {
  // Seeding with the current value keeps the default through a failed parse: 10'000 ms becomes 10
  // and returns as 10'000.
  uint64_t seconds = static_cast<uint64_t>(field.count() / 1000);
  NumberFromEnv(name, seconds);
  // The cap of 2^30 seconds keeps the multiplication by 1000 within int64_t.
  field =
      std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(seconds, 1u << 30)) * 1000);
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

  if (const char* hosts = Env("ALLOWED_HOSTS")) {
    for (std::string_view h : Split(hosts, ",")) {
      h = Trim(h);
      // Blank items are dropped: "a, ,b" adds a and b.
      if (!h.empty()) s.allowedHosts.emplace_back(h);
    }
  }
  NumberFromEnv("MAX_ZIP_BYTES", s.zip.total_bytes);
  NumberFromEnv("MAX_ZIP_ENTRY_BYTES", s.zip.entry_bytes);
  NumberFromEnv("MAX_ZIP_ENTRIES", s.zip.entries);
  NumberFromEnv("MAX_FILE_BYTES", s.maxFileBytes);
  SecondsFromEnv("HEADER_TIMEOUT", s.headerTimeout);
  SecondsFromEnv("BODY_TIMEOUT", s.bodyTimeout);
  SecondsFromEnv("IDLE_TIMEOUT", s.idleTimeout);
  SecondsFromEnv("WRITE_TIMEOUT", s.writeTimeout);
  uint64_t conns = s.maxConnections;
  NumberFromEnv("MAX_CONNECTIONS", conns);
  s.maxConnections = static_cast<size_t>(conns);
  FromEnv("ORVANTA_TOKEN", s.token);
  if (const char* auth = Env("ORVANTA_AUTH")) {
    // The match is exact: "None" is logged and leaves the token check on.
    if (std::string_view(auth) == "none") {
      s.authOff = true;
    } else if (std::string_view(auth) != "token") {
      Logf("ignoring ORVANTA_AUTH=%s: only \"none\" turns the access token off",
           Quote(auth).c_str());
    }
  }
  return s;
}

}  // namespace orv::api
