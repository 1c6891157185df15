#include "skill/skill.h"

#include <sys/stat.h>

#include <system_error>

#include "base/frontmatter.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/yaml.h"

namespace orv::skill {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSkillFile = "SKILL.md";

// Visits `path` (a folder when `is_dir`) and everything below it, appending
// each valid SKILL.md. Folders are listed sorted by name and walked where
// they stand in that order; links are never followed into.
void walk(const fs::path& path, bool is_dir, std::vector<Meta>& out) {
  if (!is_dir) {
    if (path.filename() != kSkillFile) return;
    auto data = ReadDefinitionFile(path);
    // A file that cannot be read or parsed is passed over without a message, so one broken skill
    // does not hide the others.
    if (!data) return;
    auto meta = ParseMeta(*data);
    if (!meta) return;
    // Normalised before the file name is cut off: skills/./a/SKILL.md gives skills/a.
    meta->Path = path.lexically_normal().parent_path().string();
    out.push_back(std::move(*meta));
    return;
  }
  auto entries = ListDir(path);
  if (!entries) return;
  for (const DirEntry& e : *entries) walk(path / e.name, e.is_dir, out);
}

// A text as the inside of a JSON string literal (quotes, backslashes and
// control characters escaped; invalid UTF-8 replaced).
std::string jsonEscape(std::string_view s) {
  std::string quoted = Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
  // The dump includes the surrounding quotes; cutting the first and last character leaves the
  // inside.
  return quoted.substr(1, quoted.size() - 2);
}

// The parameter schema of a skill's tool: one required string `command`.
std::string toolParameters(std::string_view name) {
  std::string p =
      "{\n"
      "\t\"type\": \"object\",\n"
      "\t\"properties\": {\n"
      "\t\t\"command\": {\n"
      "\t\t\t\"type\": \"string\",\n"
      "\t\t\t\"description\": \"要执行的完整 bash 命令，例如: bash \\\"$SKILLS_ROOT/";
  // The name lands inside a JSON string literal, so a quote in it would end the string early
  // unless escaped.
  p.append(jsonEscape(name));
  p.append(
      "/scripts/search.sh\\\" \\\"搜索关键词\\\" 5\"\n"
      "\t\t}\n"
      "\t},\n"
      "\t\"required\": [\"command\"]\n"
      "}");
  return p;
}

}  // namespace

Result<std::vector<Meta>> Discover(const std::filesystem::path& skillsDir) {
  std::vector<Meta> out;
  struct stat st{};
  if (::lstat(skillsDir.c_str(), &st) != 0) return out;
  walk(skillsDir, S_ISDIR(st.st_mode), out);
  return out;
}

Result<Meta> ParseMeta(std::string_view data) {
  Frontmatter fm = ORV_TRY(SplitFrontmatter(data));
  YAML::Node map = ORV_TRY(ParseYamlMapping(fm.yaml));
  Meta m;
  ORV_TRY(YamlString(map, "name", m.Name));
  ORV_TRY(YamlString(map, "description", m.Description));
  return m;
}

std::string extractBody(std::string_view data) {
  auto parts = SplitAtMarkers(data);
  // Three parts are the text before the first marker, the YAML block and the body.
  if (parts.size() == 3) return std::string(Trim(parts[2]));
  return std::string(data);
}

Result<Skill> Load(const std::filesystem::path& skillDir) {
  std::string data = ORV_TRY(ReadDefinitionFile(skillDir / kSkillFile));
  Meta m = ORV_TRY(ParseMeta(data));
  return Skill{std::move(m.Name), std::move(m.Description), skillDir.string(), extractBody(data)};
}

std::string ToXML(const std::vector<Meta>& metas) {
  std::string out = "<available_skills>\n";
  for (const Meta& m : metas) {
    // Reads the file again, so the body is the current one. If that fails, the skill is still
    // listed with the name and description from its Meta.
    auto s = Load(m.Path);
    out.append("  <skill name=\"").append(m.Name).append("\">\n");
    out.append("    <description>").append(m.Description).append("</description>\n");
    if (s && !s->Body.empty()) {
      out.append("    <instructions>\n").append(s->Body).append("\n    </instructions>\n");
    }
    out.append("  </skill>\n");
  }
  out.append("</available_skills>");
  return out;
}

std::vector<llm::ToolDefinition> ToTools(const std::vector<Meta>& metas) {
  std::vector<llm::ToolDefinition> tools;
  for (const Meta& m : metas) {
    std::error_code ec;
    // With the error code this overload does not throw; a failed lookup counts as no scripts.
    if (!std::filesystem::exists(std::filesystem::path(m.Path) / "scripts", ec)) continue;
    llm::ToolDefinition t;
    t.type = "function";
    t.function.name = ToolName(m.Name);
    t.function.description = m.Description;
    t.function.parameters = toolParameters(m.Name);
    tools.push_back(std::move(t));
  }
  return tools;
}

// The mapping cannot be reversed: web-search and web_search both give skill_web_search.
std::string ToolName(std::string_view name) { return "skill_" + ReplaceAll(name, "-", "_"); }

// Builds each skill's tool name and compares, since the original name cannot be recovered from
// funcName.
std::string SkillPathByToolName(const std::vector<Meta>& metas, std::string_view funcName) {
  for (const Meta& m : metas) {
    if (ToolName(m.Name) == funcName) return m.Path;
  }
  return "";
}

}  // namespace orv::skill
