// Skills: folders of instructions (SKILL.md) and scripts below the skills
// directory. Found on disk, rendered as an XML list for prompts, and offered
// to the model as tools that take one complete bash command.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "llm/types.h"

namespace orv::skill {

// One discovered skill.
struct Meta {
  std::string Name;         // name in the YAML block
  std::string Description;  // description in the YAML block
  std::string Path;         // the skill folder; never read from YAML
};

// A loaded skill: its Meta fields and the instruction text.
struct Skill {
  std::string Name;
  std::string Description;
  std::string Path;
  std::string Body;
};

// Every SKILL.md below `skillsDir`, depth first with the entries of each
// folder in ascending name order; symbolic links are not followed (also not
// for `skillsDir` itself). Unreadable or invalid skills are left out; a
// missing directory gives an empty list. Never fails.
Result<std::vector<Meta>> Discover(const std::filesystem::path& skillsDir);

// Reads `skillDir`/SKILL.md. Read and parse errors come back unchanged.
Result<Skill> Load(const std::filesystem::path& skillDir);

// Name and description of a SKILL.md text; fails with "missing frontmatter",
// "invalid frontmatter" or the YAML reader's error. Path stays empty.
Result<Meta> ParseMeta(std::string_view data);

// The trimmed text after the second "---", or the whole text unchanged when
// it has fewer than two markers.
std::string extractBody(std::string_view data);

// "<available_skills>…</available_skills>": each skill with its description
// and, when its SKILL.md (read again) has a body, its instructions. Values
// are not escaped.
std::string ToXML(const std::vector<Meta>& metas);

// One "function" tool per skill whose folder holds a `scripts` entry; the
// tool takes one string parameter, `command`.
std::vector<llm::ToolDefinition> ToTools(const std::vector<Meta>& metas);

// "skill_" and the name with every "-" replaced by "_".
std::string ToolName(std::string_view name);

// The Path of the first skill whose tool name is `funcName`; empty when none.
std::string SkillPathByToolName(const std::vector<Meta>& metas, std::string_view funcName);

}  // namespace orv::skill
