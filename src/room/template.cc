// The project template: parsing TEAM.md's block and the questions the room
// asks of it. Progress is never stored: every query looks at the workspace
// again, so a file is done exactly while it exists there. A room without a
// template owns no files, matches no titles and has no project or workflow
// block.
#include "room/template.h"

#include <re2/re2.h>

#include <climits>

#include "base/fs.h"
#include "base/log.h"
#include "base/safe_name.h"
#include "base/text.h"

namespace orv::room {
namespace {

// Turns a file plan drawn as a tree into entries with an owner and a phase, then works out from
// those entries and the workspace who has to write what next. parseProjectTemplate sorts each line
// with the patterns below, and a Project answers its queries from the resulting list. The phase
// checks share one path: missingStaticFiles collects what is absent, minPhase picks the earliest
// phase among it, and the caller narrows to that phase. Apart from the flag behind
// takeUnsavableNotice, a Project's own members do not change after construction.
const RE2& blockRE() {
  // The (?s) flag lets the capture run across newlines, and the lazy quantifier ends it at the
  // first closing fence instead of the last one in the body.
  static const RE2 re(R"((?s)```project-template\s*\n(.+?)```)");
  return re;
}
const RE2& dynamicRE() {
  static const RE2 re(R"([├└─│\s]+\.\.\.\s+@(\S+)\s*(?:phase:(\d+))?)");
  return re;
}
const RE2& dirRE() {
  // The end anchor makes the lazy capture run up to the last slash, so "├── a/b/" gives "a/b".
  static const RE2 re(R"([├└─│\s]+(.+?)/\s*$)");
  return re;
}
const RE2& fileRE() {
  // The phase part is optional. Without it the third group is empty, which parsePhase turns into
  // 0.
  static const RE2 re(R"([├└─│\s]+(.+?)\.md\s+@(\S+)\s*(?:phase:(\d+))?)");
  return re;
}

// Copies nothing: the result points into the matched text and is valid only as long as that text
// is. A group that took no part in the match becomes an empty view.
std::string_view view(re2::StringPiece p) { return std::string_view(p.data(), p.size()); }

// A run of ASCII digits as a phase; too large a number gives INT_MAX.
int parsePhase(std::string_view digits) {
  long long v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    // Tested after each digit, so v is at most 2147483647 before the next multiplication and
    // cannot overflow a long long, however many digits follow. "2147483648" returns here at its
    // tenth digit.
    if (v > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(v);
}

std::string_view withoutMd(std::string_view path) {
  if (path.ends_with(".md")) path.remove_suffix(3);
  return path;
}

// "path(@owner)" items joined with "、".
std::string joinOwned(const std::vector<ProjectFile>& files) {
  std::string out;
  for (const auto& f : files) {
    if (!out.empty()) out += "、";
    out += f.Path + "(@" + f.Owner + ")";
  }
  return out;
}

}  // namespace

std::optional<ProjectTemplate> parseProjectTemplate(std::string_view body) {
  re2::StringPiece content;
  if (!RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), blockRE(), &content))
    return std::nullopt;

  ProjectTemplate tmpl;
  for (std::string_view raw : Split(view(content), "\n")) {
    std::string_view line = Trim(raw);
    if (line.empty() || line.starts_with("workspace/")) continue;
    re2::StringPiece in(line.data(), line.size());
    re2::StringPiece g1, g2, g3;
    ProjectFile f;
    // The first pattern that matches decides the kind of entry, so the order of these tests
    // matters: "├── ... @ann/" counts as dynamic although it also ends like a directory. Lines
    // that fit no pattern are skipped without an error. The path is what the line itself spells;
    // directory lines above it are not prepended.
    if (RE2::PartialMatch(in, dynamicRE(), &g1, &g2)) {
      f.Path = "...";
      f.Owner = std::string(view(g1));
      f.Phase = parsePhase(view(g2));
      f.Dynamic = true;
    } else if (RE2::PartialMatch(in, dirRE(), &g1)) {
      f.Path = std::string(view(g1)) + "/";
      f.IsDir = true;
    } else if (RE2::PartialMatch(in, fileRE(), &g1, &g2, &g3)) {
      f.Path = std::string(Trim(view(g1))) + ".md";
      f.Owner = std::string(view(g2));
      f.Phase = parsePhase(view(g3));
    } else {
      continue;
    }
    tmpl.Files.push_back(std::move(f));
  }
  if (tmpl.Files.empty()) return std::nullopt;
  return tmpl;
}

namespace {

// Whether a template path exists in the workspace. A path that would leave
// the workspace (absolute, "..") is never looked at and counts as missing.
bool existsInWorkspace(const std::filesystem::path& dir, std::string_view path) {
  auto clean = CleanRelativeName(path);
  if (!clean) return false;
  auto p = SafeJoin(dir, *clean);
  return p && Exists(*p);
}

// Whether a template path can ever be saved in the workspace: a clean
// relative name (no backslash, no "..") whose every element fits a file
// name (255 bytes).
bool savable(std::string_view path) {
  constexpr size_t kMaxFileNameBytes = 255;
  auto clean = CleanRelativeName(path);
  if (!clean) return false;
  // The limit holds for each element and counts bytes, not characters. In a script with three
  // bytes per character, a name can have 84 characters before ".md": 84 * 3 + 3 = 255.
  for (std::string_view element : Split(*clean, "/"))
    if (element.size() > kMaxFileNameBytes) return false;
  return true;
}

// The static files that do not exist in the workspace, in template order.
// A file that can never be saved is left out: it would hold its phase open
// for ever.
std::vector<ProjectFile> missingStaticFiles(const std::filesystem::path& dir,
                                            const ProjectTemplate& tmpl) {
  std::vector<ProjectFile> out;
  for (const auto& f : tmpl.Files)
    if (isStaticFile(f) && savable(f.Path) && !existsInWorkspace(dir, f.Path)) out.push_back(f);
  return out;
}

std::vector<ProjectFile> ofPhase(const std::vector<ProjectFile>& files, int phase) {
  std::vector<ProjectFile> out;
  for (const auto& f : files)
    if (f.Phase == phase) out.push_back(f);
  return out;
}

// The smallest phase, or none for an empty list. The optional keeps "nothing there" apart from a
// real phase 0, which entries without a phase number have.
std::optional<int> minPhase(const std::vector<ProjectFile>& files) {
  std::optional<int> p;
  for (const auto& f : files)
    if (!p || f.Phase < *p) p = f.Phase;
  return p;
}

}  // namespace

Project::Project(std::shared_ptr<ProjectTemplate> tmpl, std::filesystem::path workspaceDir,
                 std::string roomName, std::string masterName)
    : tmpl_(std::move(tmpl)),
      dir_(std::move(workspaceDir)),
      roomName_(std::move(roomName)),
      masterName_(std::move(masterName)) {
  // A null template is a valid state that each query has to check for. The loop below is the only
  // place that writes unsavable_, so later readers need no lock for it.
  if (!tmpl_) return;
  for (const auto& f : tmpl_->Files) {
    if (!isStaticFile(f) || savable(f.Path)) continue;
    if (!unsavable_.empty()) unsavable_ += "、";
    unsavable_ += f.Path + "(@" + f.Owner + ")";
  }
  if (!unsavable_.empty())
    Logf("[room %s] 项目模板中的文件名无法保存，不计入阶段完成: %s", roomName_.c_str(),
         unsavable_.c_str());
}

std::string Project::takeUnsavableNotice() const {
  // The exchange lets exactly one caller take the notice, even when several ask at the same time.
  // With nothing to report, the flag is not touched.
  if (unsavable_.empty() || unsavableNoticed_.exchange(true)) return {};
  return "项目模板中的文件名无法保存，已不计入阶段完成：" + unsavable_;
}

std::vector<ProjectFile> Project::findOwnerFiles(const std::string& agentName) const {
  std::vector<ProjectFile> out;
  if (!tmpl_) return out;
  for (const auto& f : tmpl_->Files)
    if (isStaticFile(f) && f.Owner == agentName) out.push_back(f);
  return out;
}

std::optional<ProjectFile> Project::findMemberTargetFile(const std::string& member) const {
  const char* room = roomName_.c_str();
  std::vector<ProjectFile> owned = findOwnerFiles(member);
  if (owned.empty()) {
    Logf("[room %s] findMemberTargetFile(%s): no owner files found", room, member.c_str());
    return std::nullopt;
  }
  Logf("[room %s] findMemberTargetFile(%s): found %d owner files", room, member.c_str(),
       static_cast<int>(owned.size()));
  // A sole file is the answer whether or not it exists yet, so a member can be sent back to revise
  // it.
  if (owned.size() == 1) {
    Logf("[room %s] findMemberTargetFile(%s): → %s", room, member.c_str(),
         owned.front().Path.c_str());
    return owned.front();
  }
  // The first missing file of the member's earliest unfinished phase, so
  // that an owned file of a later phase listed first never holds it back.
  const ProjectFile* next = nullptr;
  // The strict comparison keeps the first listed file when phases are equal. With final.md (phase
  // 3) listed before draft.md (phase 1) and both missing, draft.md replaces final.md as the
  // choice; once draft.md exists, final.md is chosen.
  for (const auto& f : owned)
    if (savable(f.Path) && !existsInWorkspace(dir_, f.Path) && (!next || f.Phase < next->Phase))
      next = &f;
  if (next) {
    Logf("[room %s] findMemberTargetFile(%s): → %s (not yet exists)", room, member.c_str(),
         next->Path.c_str());
    return *next;
  }
  Logf("[room %s] findMemberTargetFile(%s): → %s (fallback last)", room, member.c_str(),
       owned.back().Path.c_str());
  return owned.back();
}

std::optional<ProjectFile> Project::matchTemplateFile(const std::string& title) const {
  // An empty title has to stop here, because the substring search further down finds an empty
  // string in every name.
  if (!tmpl_ || title.empty()) return std::nullopt;
  std::vector<ProjectFile> files;
  for (const auto& f : tmpl_->Files)
    if (isStaticFile(f)) files.push_back(f);

  // Each pass covers all files before a looser one starts, so an exact match wins wherever it is
  // listed. With 人物.md before 人物小传.md, the title "人物小传" picks the second file, though the prefix
  // pass alone would have picked the first.
  for (const auto& f : files)
    if (withoutMd(f.Path) == title) return f;
  for (const auto& f : files)
    if (std::string_view(title).starts_with(withoutMd(f.Path))) return f;
  for (const auto& f : files) {
    std::string_view base = withoutMd(f.Path);
    if (base.find(title) != std::string_view::npos || title.find(base) != std::string::npos)
      return f;
    // Treats "和" and "·" like "与", so one split yields the parts of a compound name. 人物与世界观.md
    // gives "人物" and "世界观", and the title "世界观设定" matches through the second.
    std::string words = ReplaceAll(ReplaceAll(base, "和", "与"), "·", "与");
    for (std::string_view word : Split(words, "与")) {
      // A single character would turn up in too many unrelated titles, so a part needs at least
      // two.
      if (CountChars(word) >= 2 && title.find(word) != std::string::npos) return f;
    }
  }
  return std::nullopt;
}

// 0 stands for several cases: no template, nothing missing, or an earliest missing file that has
// no phase number.
int Project::currentMinPhase() const {
  if (!tmpl_) return 0;
  return minPhase(missingStaticFiles(dir_, *tmpl_)).value_or(0);
}

std::optional<std::map<std::string, std::string>> Project::validatePhaseAssignments(
    const Assignments& assignments) const {
  if (!tmpl_) return std::nullopt;
  std::vector<ProjectFile> missing = missingStaticFiles(dir_, *tmpl_);
  const int current = minPhase(missing).value_or(0);
  // Returns none, meaning that nothing was checked. An empty map, by contrast, means that the
  // check ran and refused nobody.
  if (current == 0) return std::nullopt;

  const std::string pending = joinOwned(ofPhase(missing, current));
  std::map<std::string, std::string> refused;
  for (const auto& [member, task] : assignments) {
    auto target = findMemberTargetFile(member);
    // Members who own no static file pass, and so do those whose target is in the current phase or
    // an earlier one. With outline.md (phase 1) and plot.md (phase 2) both missing, the owner of
    // only plot.md is refused and told that outline.md is pending.
    if (target && target->Phase > current) {
      refused[member] = Sprintf("《%s》属于 phase:%d，但 phase:%d 还有未完成文件：%s",
                                target->Path.c_str(), target->Phase, current, pending.c_str());
    }
  }
  return refused;
}

// False without a template, but true for a template that declares no static file, since nothing is
// missing then.
bool Project::allStaticFilesDone() const {
  return tmpl_ && missingStaticFiles(dir_, *tmpl_).empty();
}

std::vector<ProjectFile> Project::findPendingMasterFiles() const {
  std::vector<ProjectFile> out;
  if (!tmpl_ || masterName_.empty()) return out;
  std::vector<ProjectFile> missing = missingStaticFiles(dir_, *tmpl_);
  // The phase is taken over everybody's missing files, not just the master's, so a master's file
  // of phase 2 stays out while a member's phase 1 file is still missing.
  auto current = minPhase(missing);
  if (!current) return out;
  for (const auto& f : missing)
    if (f.Phase == *current && f.Owner == masterName_) out.push_back(f);
  return out;
}

DynamicFileInfo Project::getDynamicFileInfo() const {
  if (!tmpl_) return {};
  std::string lastDir;
  for (const auto& f : tmpl_->Files) {
    if (f.IsDir) {
      lastDir = f.Path;
      if (lastDir.ends_with('/')) lastDir.pop_back();
    } else if (f.Dynamic) {
      // The first dynamic entry wins, and it belongs to the nearest directory line above it, or to
      // "chapters" if there is none. Dir is therefore never empty when such an entry exists, and
      // callers use that as the test for one.
      return {lastDir.empty() ? "chapters" : lastDir, f.Owner, f.Phase};
    }
  }
  return {};
}

// Returns bare file names directly inside the directory, without descending further. A directory
// that cannot be joined or listed gives an empty list, the same as one without chapters.
std::vector<std::string> Project::listChapterFiles(const std::string& dir) const {
  std::vector<std::string> out;
  auto path = SafeJoin(dir_, dir);
  if (!path) return out;
  auto entries = ListDir(*path);
  if (!entries) return out;
  for (const auto& e : *entries)
    if (!e.is_dir && e.name.ends_with(".md")) out.push_back(e.name);
  return out;
}

std::string Project::buildProjectContext(const std::string& agentName) const {
  if (!tmpl_) return {};
  std::string out = "<project_template>\n项目文件结构（系统自动管理文件保存）：\n\n";
  for (const auto& f : tmpl_->Files) {
    if (f.IsDir) {
      out += Sprintf("  %s (目录)\n", f.Path.c_str());
    } else if (f.Dynamic) {
      out += Sprintf("  ... @%s phase:%d (动态扩展)\n", f.Owner.c_str(), f.Phase);
    } else {
      out += Sprintf("  %s  @%s  phase:%d%s\n", f.Path.c_str(), f.Owner.c_str(), f.Phase,
                     f.Owner == agentName ? " ← 你负责" : "");
    }
  }
  out +=
      "\n输出规范：工作完成后，最终回复只输出文件的 Markdown 正文内容（以 # 标题 开头）。\n"
      "系统会自动保存到对应文件。不要在文档中夹杂状态描述或对话内容。\n"
      "</project_template>";
  return out;
}

// Builds the master's progress prompt and ends it in one of three ways: the tasks of the earliest
// open phase, the chapter series, or a closing line when neither applies.
std::string Project::buildWorkflowStep() const {
  if (!tmpl_) return {};
  const std::string& masterName = masterName_;

  std::vector<ProjectFile> done, todo;
  for (const auto& f : tmpl_->Files) {
    if (!isStaticFile(f)) continue;
    (existsInWorkspace(dir_, f.Path) ? done : todo).push_back(f);
  }

  std::string out = "<workflow_progress>\n已完成的文件：\n";
  for (const auto& f : done) out += Sprintf("  [done] %s\n", f.Path.c_str());
  out += "待产出的文件：\n";
  for (const auto& f : todo)
    out += Sprintf("  [todo] %s (@%s, phase:%d)\n", f.Path.c_str(), f.Owner.c_str(), f.Phase);
  out += "</workflow_progress>\n\n";

  if (auto p = minPhase(todo)) {
    const int P = *p;
    out += Sprintf("<next_action>\n当前阶段：phase %d\n", P);
    out += Sprintf(
        "⚠️ 严格规则：只能分配 phase %d "
        "的任务，系统会阻止跨阶段分配。\n",
        P);
    for (const auto& f : ofPhase(todo, P)) {
      // The master's own files are worded differently because the system starts separate calls for
      // them; only the other files are presented as work to hand out.
      if (f.Owner == masterName) {
        out += Sprintf("- 你负责：%s（系统将自动发起文档调用，你不需要在此输出文档正文）\n",
                       f.Path.c_str());
      } else {
        out += Sprintf("- 分配给 @%s：%s\n", f.Owner.c_str(), f.Path.c_str());
      }
    }
    // Only phases up to 6 are announced; P may be as large as INT_MAX.
    for (long long later = static_cast<long long>(P) + 1; later <= 6; ++later) {
      std::vector<ProjectFile> files = ofPhase(todo, static_cast<int>(later));
      if (files.empty()) continue;
      out += Sprintf("（后续 phase %d：%s — 当前阶段完成后自动解锁）\n", static_cast<int>(later),
                     joinOwned(files).c_str());
    }
    out += "</next_action>\n";
    out += Sprintf(
        "请只分配 phase %d "
        "的任务。你负责的文件由系统自动发起独立调用，不要在回复中输出完整文档正文。",
        P);
    return out;
  }

  // Reached only when no static file is left to do. The chapter series has no end condition, so a
  // template with a dynamic entry always stops in this branch and never gets to the closing text
  // below.
  DynamicFileInfo dyn = getDynamicFileInfo();
  if (!dyn.Dir.empty()) {
    out += Sprintf("<next_action>\n当前阶段：phase %d — 章节写作\n", dyn.Phase);
    out += Sprintf("负责人：%s\n", dyn.Owner.c_str());
    std::vector<std::string> chapters = listChapterFiles(dyn.Dir);
    if (!chapters.empty()) {
      out += "已完成章节：\n";
      for (const auto& c : chapters) out += Sprintf("  [done] %s/%s\n", dyn.Dir.c_str(), c.c_str());
    }
    out +=
        "系统将自动发起章节文档调用，你不需要在回复中输出章节正文。\n"
        "请简短说明接下来要写哪一章，系统会自动发起文档调用。\n"
        "</next_action>\n";
    return out;
  }
  out +=
      "所有模板文件已完成。请根据你的 AGENT.md 工作流程决定下一步行动（如向用户交付、"
      "或进入下一阶段）。";
  return out;
}

}  // namespace orv::room
