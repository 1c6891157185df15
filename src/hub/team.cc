/*
 * Converts a team record to and from the text of team.yaml. FormatTeamYaml writes one line per
 * value or list item, quoting through TeamYamlValue where needed, and ParseTeamYaml reads the
 * lines back by fixed prefixes, decoding through ReadValue. The two sides must change together,
 * since the prefixes, the indent and the quoting are their shared format.
 */
#include "hub/team.h"

#include "base/frontmatter.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/yaml.h"

namespace orv::hub {

std::string TeamYamlValue(std::string_view value) {
  if (value.empty() || (YamlPlainKeepsText(value) && Trim(value) == value))
    return std::string(value);
  return YamlDoubleQuoted(value);
}

namespace {

// A value as the line rules read it: trimmed, and a double-quoted scalar
// decoded (other text as it stands).
std::string ReadValue(std::string_view raw) {
  std::string_view v = Trim(raw);
  // The size test keeps a lone quote character from passing as both the opening and the closing
  // quote.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  // The scalar is wrapped in a one-key mapping so that the YAML parser does the unescaping. If
  // that fails, the raw text is returned, quotes included.
  auto node = ParseYamlMapping("k: " + std::string(v) + "\n");
  std::string decoded;
  if (!node || !YamlString(*node, "k", decoded)) return std::string(v);
  return decoded;
}

}  // namespace

std::string arrayToYAML(const std::vector<std::string>& list) {
  // No line feed here: FormatTeamYaml adds it, so an empty list has no blank line after it.
  if (list.empty()) return "  []";
  std::string out;
  for (const auto& item : list) {
    out += "  - ";
    out += TeamYamlValue(item);
    out += '\n';
  }
  return out;
}

std::string FormatTeamYaml(const Team& t) {
  std::string text;
  text += "name: " + TeamYamlValue(t.Name) + "\n";
  text += "description: " + TeamYamlValue(t.Description) + "\n";
  text += "author: " + TeamYamlValue(t.Author) + "\n";
  text += "repo_url: " + TeamYamlValue(t.RepoURL) + "\n";
  // A non-empty list block already ends with its last item's line feed; the
  // extra line feed gives the empty line after it.
  text += "agents:\n" + arrayToYAML(t.Agents) + "\n";
  text += "skills:\n" + arrayToYAML(t.Skills) + "\n";
  text += "installed_at: " + TeamYamlValue(t.InstalledAt) + "\n";
  text += "updated_at: " + TeamYamlValue(t.UpdatedAt) + "\n";
  return text;
}

Status Team::Save(const std::filesystem::path& path) const {
  return WriteFile(path, FormatTeamYaml(*this));
}

Team ParseTeamYaml(std::string_view text) {
  Team t;
  struct Field {
    std::string_view prefix;
    std::string Team::* field;
  };
  static const Field kFields[] = {
      {"name: ", &Team::Name},
      {"description: ", &Team::Description},
      {"author: ", &Team::Author},
      {"repo_url: ", &Team::RepoURL},
      {"installed_at: ", &Team::InstalledAt},
      {"updated_at: ", &Team::UpdatedAt},
  };
  std::vector<std::string>* list = nullptr;
  for (std::string_view line : Split(text, "\n")) {
    bool matched = false;
    for (const auto& f : kFields) {
      if (line.starts_with(f.prefix)) {
        t.*f.field = ReadValue(line.substr(f.prefix.size()));
        // A scalar field ends the open list, so a stray item line after it is ignored.
        list = nullptr;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (line.starts_with("agents:")) {
      list = &t.Agents;
    } else if (line.starts_with("skills:")) {
      list = &t.Skills;
    } else if (line.starts_with("  - ")) {
      // The item text starts after the four characters of the prefix: "  - writer" gives "writer".
      // The "  []" of an empty list matches no rule, which leaves the list empty.
      if (list != nullptr) list->emplace_back(ReadValue(line.substr(4)));
    }
  }
  return t;
}

Result<Team> loadTeam(const std::filesystem::path& teamYaml) {
  auto text = ORV_TRY(ReadDefinitionFile(teamYaml));
  return ParseTeamYaml(text);
}

}  // namespace orv::hub
