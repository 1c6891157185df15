/*
 * Turns text from users, models and room.md into the values the room works with: a configuration,
 * member assignments, document titles, and file names that fit the file system's length limit. The
 * functions keep no state between calls and work on the text passed in; only resolveAgentPath
 * looks at the disk, and parseRoomFile logs settings it ignores. A document's name is built in
 * steps: extractTitle finds the title, titleToFilename replaces or drops unsuitable characters,
 * and fitFileName applies the byte limit and the ".md" ending.
 */
#include "room/utils.h"

#include <ctime>

#include "base/frontmatter.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/safe_name.h"
#include "base/text.h"
#include "base/yaml.h"

namespace orv::room {

Result<RoomFile> parseRoomFile(std::string_view data) {
  if (data.size() < 3 || !data.starts_with("---"))
    return Fail("missing frontmatter", ErrorCode::kInvalid);
  auto parts = SplitAtMarkers(data);
  if (parts.size() < 3) return Fail("invalid frontmatter", ErrorCode::kInvalid);
  auto map = ORV_TRY(ParseYamlMapping(parts[1]));
  RoomFile file;
  Config& cfg = file.config;
  RoomSettings& set = file.settings;
  // An error in one of these identity fields fails the whole load, unlike the settings further
  // down.
  ORV_TRY(YamlString(map, "name", cfg.Name));
  ORV_TRY(YamlString(map, "type", cfg.Type));
  ORV_TRY(YamlString(map, "master", cfg.Master));
  ORV_TRY(YamlStringList(map, "members", cfg.Members));
  ORV_TRY(YamlString(map, "color", cfg.Color));
  ORV_TRY(YamlString(map, "team", cfg.Team));
  // The settings are optional: a value that does not read is left off (and
  // logged), the room still loads.
  if (auto st = YamlInt64(map, "token_budget", set.tokenBudget); !st || set.tokenBudget < 0) {
    Logf("[room %s] token_budget ignored: %s", cfg.Name.c_str(),
         st ? "negative" : st.error().message().c_str());
    // A negative number has already been stored by the read, so the field is put back to 0, which
    // means no limit.
    set.tokenBudget = 0;
  }
  if (auto st = YamlBool(map, "approve_assignments", set.approveAssignments); !st) {
    Logf("[room %s] approve_assignments ignored: %s", cfg.Name.c_str(),
         st.error().message().c_str());
    set.approveAssignments = false;
  }
  if (auto st = YamlBool(map, "approve_commands", set.approveCommands); !st) {
    Logf("[room %s] approve_commands ignored: %s", cfg.Name.c_str(), st.error().message().c_str());
    set.approveCommands = false;
  }
  return file;
}

std::string withoutMd(std::string_view path) {
  if (path.ends_with(".md")) path.remove_suffix(3);
  return std::string(path);
}

// The caller must trim first, since a leading blank would hide an existing heading. Text that
// opens with "## " still gets the "# " line.
std::string withHeading(std::string_view trimmed, std::string_view heading) {
  if (trimmed.starts_with("# ")) return std::string(trimmed);
  return "# " + std::string(heading) + "\n\n" + std::string(trimmed);
}

std::filesystem::path resolveAgentPath(const std::filesystem::path& agentsDir,
                                       std::string_view team, std::string_view name) {
  if (!IsSafeName(name)) return {};
  if (!team.empty() && IsSafeName(team)) {
    auto p = agentsDir / std::string(team) / std::string(name);
    if (Exists(p)) return p;
  }
  // Returned without a check, so the caller may get a path where nothing exists.
  return agentsDir / std::string(name);
}

namespace {

// Index of the first blank or tab in s, or npos.
size_t firstBlank(std::string_view s) { return s.find_first_of(" \t"); }

}  // namespace

// Keeps one open assignment while it walks the lines; each new header stores the open one through
// flush. "@ann write intro" followed by "keep it short" gives ann the task "write intro\nkeep it
// short". A later non-empty task for the same name replaces the earlier one.
Assignments parseAssignments(std::string_view text) {
  Assignments result;
  std::string currentName;
  std::string currentTask;
  auto flush = [&] {
    if (!currentName.empty()) {
      auto task = Trim(currentTask);
      if (!task.empty()) result[currentName] = std::string(task);
    }
    currentTask.clear();
  };

  for (std::string_view raw : Split(text, "\n")) {
    std::string_view line = Trim(raw);

    // The "@" may stand anywhere in the line, and the text before it is dropped. Only the first
    // one counts: "@ann ask @bob for data" gives ann the task "ask @bob for data".
    if (size_t at = line.find('@'); at != std::string_view::npos) {
      std::string_view rest = line.substr(at + 1);
      size_t blank = firstBlank(rest);
      if (blank != std::string_view::npos && blank > 0) {
        std::string name(Trim(rest.substr(0, blank)));
        std::string task(Trim(rest.substr(blank + 1)));
        flush();
        currentName = std::move(name);
        currentTask = std::move(task);
        continue;
      }
      // A name alone on its line opens an assignment whose task comes from the following lines; if
      // none follow, flush stores nothing.
      if (auto name = Trim(rest); !name.empty()) {
        flush();
        currentName = std::string(name);
        continue;
      }
      // A bare "@" at the end of the line: an ordinary line.
    }

    if (line.starts_with("ASSIGN:")) {
      // The limit of two parts keeps later colons in the task: "ASSIGN: ann: fix: login" gives ann
      // "fix: login".
      auto parts = SplitN(line.substr(std::string_view("ASSIGN:").size()), ":", 2);
      if (parts.size() == 2) {
        flush();
        result[std::string(Trim(parts[0]))] = std::string(Trim(parts[1]));
        // Closes the assignment, so that lines after an ASSIGN line are not added to any member's
        // task.
        currentName.clear();
      }
      continue;
    }

    if (!currentName.empty() && !line.empty()) {
      if (!currentTask.empty()) currentTask += '\n';
      currentTask += line;
    }
  }
  // The last open assignment has no header after it to store it.
  flush();
  return result;
}

Assignments parseUserMentions(std::string_view text,
                              const std::function<bool(const std::string&)>& isMember) {
  Assignments result;
  for (std::string_view raw : Split(text, "\n")) {
    std::string_view line = Trim(raw);
    if (!line.starts_with('@')) continue;
    std::string_view rest = line.substr(1);
    size_t blank = firstBlank(rest);
    if (blank == std::string_view::npos || blank == 0) continue;
    std::string name(Trim(rest.substr(0, blank)));
    std::string_view task = Trim(rest.substr(blank + 1));
    // Without an isMember callback no mention is accepted. A repeated name keeps its last task.
    if (!task.empty() && isMember && isMember(name)) result[name] = std::string(task);
  }
  return result;
}

bool isConversational(std::string_view text) {
  static constexpr std::string_view kSmallTalk[] = {
      "你好", "嗨", "hi", "hello", "hey",  "谢谢", "感谢",   "好的",
      "ok",   "好", "嗯", "对",    "是的", "不是", "怎么样", "什么"};
  std::string_view trimmed = Trim(text);
  size_t n = CountChars(trimmed);
  // Counts characters, not bytes, so a short Chinese message is measured like an English one.
  // Empty text also ends here.
  if (n < 10) return true;
  std::string lower = ToLowerAscii(trimmed);
  for (std::string_view prefix : kSmallTalk) {
    if (std::string_view(lower).starts_with(prefix)) return true;
  }
  // A question of 10 to 29 characters counts as small talk; one of 30 does not.
  return n < 30 && (trimmed.ends_with("?") || trimmed.ends_with("？"));
}

std::string extractTitle(std::string_view content) {
  auto lines = Split(content, "\n");
  // The whole text is searched for a "# " line first, so one near the end still wins over an
  // earlier 《》 or "## ".
  for (std::string_view raw : lines) {
    std::string_view line = Trim(raw);
    if (line.starts_with("# ")) return std::string(line.substr(2));
  }
  if (size_t open = content.find("《"); open != std::string_view::npos) {
    size_t from = open + std::string_view("《").size();
    if (size_t close = content.find("》", from); close != std::string_view::npos)
      return std::string(content.substr(from, close - from));
  }
  for (std::string_view raw : lines) {
    std::string_view line = Trim(raw);
    if (line.starts_with("## ")) return std::string(line.substr(3));
  }
  return {};
}

// For example, "Plan: A/B?" becomes "Plan--A-B" after the loop, then "Plan-A-B.md".
std::string titleToFilename(std::string_view title, std::string_view agentName, std::time_t now) {
  auto fallback = [&] {
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    return std::string(agentName) + "-" + stamp + ".md";
  };
  if (title.empty()) return fallback();

  static constexpr std::string_view kFullWidthColon = "\uFF1A";
  static constexpr std::string_view kIdeographicSpace = "\u3000";
  std::string name;
  name.reserve(title.size());
  for (size_t i = 0; i < title.size();) {
    std::string_view rest = title.substr(i);
    if (rest.starts_with(kFullWidthColon) || rest.starts_with(kIdeographicSpace)) {
      name += '-';
      i += 3;  // both are three bytes long in UTF-8
      continue;
    }
    // Going byte by byte is sound for other UTF-8 characters: their bytes are all 0x80 or above
    // and match none of the ASCII cases.
    char c = title[i++];
    switch (c) {
      case ':':
      case '/':
      case '\\':
      case ' ':
        name += '-';
        break;
      case '\0':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        break;
      default:
        name += c;
    }
  }
  while (name.find("--") != std::string::npos) name = ReplaceAll(name, "--", "-");
  size_t start = name.find_first_not_of('-');
  // A title made only of separators, such as ":/", leaves nothing to name the file by.
  if (start == std::string::npos) return fallback();
  size_t end = name.find_last_not_of('-');
  name = name.substr(start, end - start + 1);
  // A long title is cut to fit; a cut that ends in "-" loses it.
  std::string fitted = fitFileName(name + ".md");
  std::string_view stem(fitted);
  // fitFileName always ends its result in ".md", so three bytes can be removed. The stem is a view
  // into fitted, which must outlive it.
  stem.remove_suffix(3);
  while (stem.ends_with('-')) stem.remove_suffix(1);
  if (stem.empty()) return fallback();
  return std::string(stem) + ".md";
}

std::string fitFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name)
    if (c != '\0') out += c;
  if (out.ends_with(".md")) out.resize(out.size() - 3);
  // Leaves room for the ending: 255 - 3 = 252 bytes for the stem.
  size_t max = kMaxFileNameBytes - 3;
  if (out.size() > max) {
    // With one ASCII letter and 100 three-byte characters (301 bytes), byte 252 lies inside a
    // character that starts at 250, so the stem keeps 250 bytes.
    size_t cut = max;
    // Back to the first byte of the character that would be split.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out + ".md";
}

}  // namespace orv::room
