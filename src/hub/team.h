// The record of an installed team and its team.yaml file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::hub {

// One installed team. Fields in the order they are written out.
struct Team {
  std::string Name;
  std::string Description;
  std::string Author;
  std::string RepoURL;  // empty for a ZIP installation
  std::vector<std::string> Agents;
  std::vector<std::string> Skills;
  std::string InstalledAt;  // YYYY-MM-DD, local time
  std::string UpdatedAt;    // YYYY-MM-DD HH:MM:SS, local time; empty until updated

  // Writes team.yaml (0644) line by line, without a YAML writer.
  Status Save(const std::filesystem::path& path) const;
};

// A value of team.yaml as written after "key: " or "  - ": as it is, unless
// the line rules or a YAML reader would read it back as other text (a line
// feed, "a: b", a leading "#" or quote, edge blanks, …); then double-quoted.
// ParseTeamYaml decodes a double-quoted value, so any text reads back as
// written.
std::string TeamYamlValue(std::string_view value);

// The list block of team.yaml: "  []" for an empty list, otherwise one
// "  - item\n" line per item.
std::string arrayToYAML(const std::vector<std::string>& list);

// The text of team.yaml for a record (what Save writes).
std::string FormatTeamYaml(const Team& t);

// Parses team.yaml text by its line rules (a value that is a whole
// double-quoted scalar is decoded); any text yields a record.
Team ParseTeamYaml(std::string_view text);

// Reads a team.yaml file; the only failure is a file that cannot be read.
Result<Team> loadTeam(const std::filesystem::path& teamYaml);

}  // namespace orv::hub
