// Definition files: the frontmatter split, YAML records (bounded alias
// expansion), the agent, skill, user and room readers, and team.yaml, whose
// writer and reader round-trip for values that fit on one line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "base/frontmatter.h"
#include "base/text.h"
#include "base/yaml.h"
#include "fuzz_check.h"
#include "hub/team.h"
#include "room/utils.h"
#include "skill/skill.h"
#include "user/user.h"

namespace {

// A value that team.yaml keeps as it is: one line, no surrounding blanks.
bool lineSafe(std::string_view s) {
  return s.find_first_of("\n\r") == std::string_view::npos && orv::Trim(s) == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto fm = orv::SplitFrontmatter(text)) {
    FUZZ_CHECK(fm->yaml.size() + fm->body.size() <= text.size());
    if (auto map = orv::ParseYamlMapping(fm->yaml)) {
      std::string s;
      std::vector<std::string> list;
      bool b = false;
      (void)orv::YamlString(*map, "name", s);
      (void)orv::YamlStringList(*map, "skills", list);
      (void)orv::YamlBool(*map, "can_challenge", b);
      // Whatever the aliases say, what is read stays within the bound.
      size_t read = s.size();
      for (const auto& item : list) read += item.size();
      FUZZ_CHECK(read <= orv::YamlExpansionLimit(fm->yaml.size()));
    }
  }
  (void)orv::agent::ParseAgentMd(text);
  (void)orv::skill::ParseMeta(text);
  (void)orv::room::parseRoomFile(text);

  // team.yaml: any text gives a record; a record of line-safe values reads
  // back as written.
  orv::hub::Team t = orv::hub::ParseTeamYaml(text);
  bool safe = lineSafe(t.Name) && lineSafe(t.Description) && lineSafe(t.Author) &&
              lineSafe(t.RepoURL) && lineSafe(t.InstalledAt) && lineSafe(t.UpdatedAt);
  for (const auto& a : t.Agents) safe = safe && lineSafe(a);
  for (const auto& sk : t.Skills) safe = safe && lineSafe(sk);
  if (safe) {
    orv::hub::Team back = orv::hub::ParseTeamYaml(orv::hub::FormatTeamYaml(t));
    FUZZ_CHECK(back.Name == t.Name && back.Description == t.Description &&
               back.Author == t.Author && back.RepoURL == t.RepoURL);
    FUZZ_CHECK(back.Agents == t.Agents && back.Skills == t.Skills);
    FUZZ_CHECK(back.InstalledAt == t.InstalledAt && back.UpdatedAt == t.UpdatedAt);
  }
  return 0;
}
