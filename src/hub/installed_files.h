// The files the hub placed into a team's agent directory that a user may
// edit afterwards (the project template TEAM.md and the knowledge files),
// and what their text was when the hub wrote them, so that a later
// installation or update replaces a file only while the user has left it
// as it was.
//
// The record lives beside team.yaml as teams/T/installed.json: a JSON
// object from a source path ("agents/TEAM.md", "knowledge/规范.md") to a
// fingerprint of the text written there. A missing or unreadable record is
// an empty one.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::hub {

class InstalledFiles {
 public:
  // The record of the team whose team.yaml lies in `teamDir`.
  static InstalledFiles Load(const std::filesystem::path& teamDir);

  // Writes the source file `from` to `to`, recorded under `key`, unless the
  // file at `to` was changed since the hub wrote it: a file there whose text
  // is neither the recorded one nor the new one (or that has no record) is
  // kept and `key` is appended to `kept`. A source that cannot be read, or
  // a write failure, is returned.
  Status Place(const std::filesystem::path& from, const std::filesystem::path& to,
               const std::string& key, std::vector<std::string>& kept);

  // Notes that the hub wrote `text` under `key` (a copy made by other means).
  void Record(const std::string& key, std::string_view text);

  // Writes the record to its file (0644).
  Status Save() const;

 private:
  std::filesystem::path file_;
  std::map<std::string, std::string> prints_;  // source path → fingerprint
};

}  // namespace orv::hub
