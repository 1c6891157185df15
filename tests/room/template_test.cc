// The project template: parsing TEAM.md's block, and the answers the room
// derives from the template and the files present in the workspace.
#include "room/template.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "base/fs.h"
#include "room/room.h"
#include "support/test_support.h"

namespace orv::room {
namespace {

using test::ScratchDir;

// One entry as a short line: "F 大纲.md @planner 1", "D chapters/", "... @writer 3".
std::string Describe(const ProjectFile& f) {
  // The dynamic flag is tested first, so a "..." entry prints with neither an "F" nor a "D" in
  // front. The phase of a directory is not printed, so the Table test cannot notice it. A file
  // without a phase prints 0, as in "F 总结.md @master 0".
  if (f.Dynamic) return f.Path + " @" + f.Owner + " " + std::to_string(f.Phase);
  if (f.IsDir) return "D " + f.Path + (f.Owner.empty() ? "" : " @" + f.Owner);
  return "F " + f.Path + " @" + f.Owner + " " + std::to_string(f.Phase);
}

// Flattens the parse result for comparison. A missing template and a template without entries both
// give an empty list, so a case that wants {} cannot tell the two apart.
std::vector<std::string> Entries(std::string_view body) {
  std::vector<std::string> out;
  if (auto t = parseProjectTemplate(body))
    for (const auto& f : t->Files) out.push_back(Describe(f));
  return out;
}

// Puts the lines into a fenced block with prose on both sides, which the parser has to skip. The
// lines must end in a newline, because the closing fence is appended directly and would otherwise
// stick to the last entry.
std::string Block(std::string_view lines) {
  return "# 团队\n\n说明文字。\n\n```project-template\n" + std::string(lines) + "```\n\n后记\n";
}

// Each body goes through Entries and is compared in template order. Files below a directory come
// out as "a.md" rather than "docs/a.md", and a phase that is missing or not a number becomes 0.
// The clamp cases sit on both sides of the int limit: 2147483647 is kept, while 2147483648 and a
// 20-digit number both end at 2147483647.
TEST(ParseProjectTemplateTest, Table) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> want;  // empty: no template
  } cases[] = {
      {"example lines",
       Block(
           "workspace/\n├── 大纲.md @planner phase:1\n├── chapters/\n│   └── ... @writer phase:3\n"
           "└── 总结.md @master\n"),
       {"F 大纲.md @planner 1", "D chapters/", "... @writer 3", "F 总结.md @master 0"}},
      {"no block", "# 团队\n├── 大纲.md @planner phase:1\n", {}},
      {"unclosed block", "```project-template\n├── 大纲.md @a phase:1\n", {}},
      {"other block kind", "```text\n├── 大纲.md @a phase:1\n```\n", {}},
      {"no tree characters, no inner white space",
       Block("大纲.md @planner phase:1\nchapters/\n...@writer\n"),
       {}},
      {"white space before .md", Block("├── 大纲 .md @a\n"), {"F 大纲.md @a 0"}},
      {"files under a directory keep their own names",
       Block("├── docs/\n│   ├── a.md @x phase:2\n│   └── b.md @y\n"),
       {"D docs/", "F a.md @x 2", "F b.md @y 0"}},
      {"dynamic entry before any directory",
       Block("├── ... @boss phase:4\n├── 甲.md @a\n"),
       {"... @boss 4", "F 甲.md @a 0"}},
      {"white space after the tag and CRLF lines",
       "```project-template   \r\n├── 甲.md @a phase:2\r\n└── 乙/  \r\n```",
       {"F 甲.md @a 2", "D 乙/"}},
      {"garbage lines are ignored",
       Block("随便写点什么\n├──\n@@@\n├── 无扩展名 @a phase:1\n├── 文件.txt @a\n"
             "├── 甲.md @b phase:x\n│\n\n   \n"),
       {"F 甲.md @b 0"}},
      {"only garbage is no template", Block("随便写点什么\n├──\n@@@\n"), {}},
      {"workspace lines are skipped", Block("workspace/\nworkspace/x.md @a phase:1\n"), {}},
      {"huge phase numbers are clamped",
       Block("├── a.md @x phase:99999999999999999999\n├── b.md @y phase:2147483648\n"
             "├── c.md @z phase:2147483647\n└── ... @w phase:123456789012345678901234567890\n"),
       {"F a.md @x 2147483647", "F b.md @y 2147483647", "F c.md @z 2147483647",
        "... @w 2147483647"}},
      {"first block only",
       Block("├── 一.md @a\n") + "```project-template\n├── 二.md @b\n```\n",
       {"F 一.md @a 0"}},
  };
  // The case name is printed on failure, since the compared lists alone do not show which body
  // produced them.
  for (const auto& c : cases) EXPECT_EQ(Entries(c.body), c.want) << c.name;
}

// A room "r" of team "t" with master boss and members planner, writer and
// analyst; the template lines go into TEAM.md.
class TemplateRoomTest : public ::testing::Test {
 protected:
  // Writes agents, team and room files into the scratch directory and opens the room on them. A
  // test may call it again: the definition files are rewritten, but files already in the workspace
  // stay, so a later room starts with them. The lines must end in a newline, as the closing fence
  // follows directly.
  std::shared_ptr<Room> Load(std::string_view lines, bool withTeamMd = true) {
    for (const char* a : {"boss", "planner", "writer", "analyst"})
      d.Write(std::string("agents/t/") + a + "/AGENT.md",
              std::string("---\nname: ") + a + "\n---\n你是" + a);
    // Without this file the room has a team name but no template. The flag merely skips the write;
    // it does not remove a TEAM.md left by an earlier Load in the same test.
    if (withTeamMd)
      d.Write("agents/t/TEAM.md", "---\nname: t\n---\n```project-template\nworkspace/\n" +
                                      std::string(lines) + "```\n");
    d.Write("rooms/r/room.md",
            "---\nname: r\nmaster: boss\nmembers: [planner, writer, analyst]\nteam: t\n---\n");
    auto r = Room::Open(d.path() / "rooms/r", {d.path() / "agents", d.path() / "skills"});
    // An ASSERT macro cannot be used in a function that returns a value, so a failed open is
    // recorded here and reported as nullptr, which callers stop on with ASSERT_TRUE(room). The
    // error is read only when the check fails, because the streamed text is not evaluated
    // otherwise.
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : nullptr;
  }
  void Touch(std::string_view rel) { d.Write("rooms/r/workspace/" + std::string(rel), "x"); }
  // Removing a file that does not exist is no error here, so a misspelled name shows up only in
  // the expectations that follow.
  void Remove(std::string_view rel) {
    std::filesystem::remove(d.path() / "rooms/r/workspace" / std::string(rel));
  }
  // Keeps order and duplicates, so comparisons against it also check the order in which files are
  // returned.
  static std::vector<std::string> Paths(const std::vector<ProjectFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.Path);
    return out;
  }

  ScratchDir d;
};

// Pins the neutral answer of each query for a room without a template, so that callers need no
// check of their own before asking.
TEST_F(TemplateRoomTest, NoTemplateAnswersNothing) {
  auto room = Load("", /*withTeamMd=*/false);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->parts().projectTemplate(), nullptr);
  EXPECT_TRUE(room->parts().project().findOwnerFiles("planner").empty());
  EXPECT_FALSE(room->parts().project().findMemberTargetFile("planner"));
  EXPECT_FALSE(room->parts().project().matchTemplateFile("大纲"));
  EXPECT_EQ(room->parts().project().currentMinPhase(), 0);
  // An empty optional means that nothing was checked. That differs from an empty map, which means
  // the assignments were checked and none was refused.
  EXPECT_FALSE(room->parts().project().validatePhaseAssignments({{"planner", "写"}}));
  // False here, although a template that merely lacks static files answers true, as
  // AllStaticFilesDoneWithoutStaticFiles shows.
  EXPECT_FALSE(room->parts().project().allStaticFilesDone());
  EXPECT_TRUE(room->parts().project().findPendingMasterFiles().empty());
  auto dyn = room->parts().project().getDynamicFileInfo();
  EXPECT_EQ(dyn.Dir, "");
  EXPECT_EQ(dyn.Owner, "");
  EXPECT_EQ(dyn.Phase, 0);
  EXPECT_EQ(room->parts().project().buildProjectContext("planner"), "");
  EXPECT_EQ(room->parts().project().buildWorkflowStep(), "");
}

TEST_F(TemplateRoomTest, FindMemberTargetFileFollowsTheWorkspace) {
  auto room = Load(
      "├── 大纲.md @planner phase:1\n├── 甲.md @analyst phase:3\n├── 乙.md @analyst phase:1\n"
      "├── chapters/\n└── ... @analyst phase:5\n");
  ASSERT_TRUE(room);
  // The analyst's "..." entry of phase 5 is not among the owned files, and 甲.md stays ahead of
  // 乙.md although its phase is later: the list follows the template, not the phases.
  EXPECT_EQ(Paths(room->parts().project().findOwnerFiles("analyst")),
            (std::vector<std::string>{"甲.md", "乙.md"}));
  // Owners match by whole name; "anal" is a prefix of "analyst" and still finds nothing.
  EXPECT_TRUE(room->parts().project().findOwnerFiles("anal").empty());
  EXPECT_FALSE(room->parts().project().findMemberTargetFile("writer"));

  // One owned file: always that one.
  EXPECT_EQ(room->parts().project().findMemberTargetFile("planner")->Path, "大纲.md");
  Touch("大纲.md");
  EXPECT_EQ(room->parts().project().findMemberTargetFile("planner")->Path, "大纲.md");

  // Several: the first missing one of the earliest phase (乙.md of phase 1
  // before 甲.md of phase 3, listed first); all present: the last.
  auto first = room->parts().project().findMemberTargetFile("analyst");
  EXPECT_EQ(first->Path, "乙.md");
  EXPECT_EQ(first->Phase, 1);
  Touch("乙.md");
  EXPECT_EQ(room->parts().project().findMemberTargetFile("analyst")->Path, "甲.md");
  Touch("甲.md");
  // The fallback is the last file listed, not the one of the latest phase; that would be 甲.md of
  // phase 3.
  EXPECT_EQ(room->parts().project().findMemberTargetFile("analyst")->Path, "乙.md");
  // Taking a file away again makes it the target at once, so the answer has to come from the
  // workspace at the time of the call and not from a remembered state.
  Remove("甲.md");
  EXPECT_EQ(room->parts().project().findMemberTargetFile("analyst")->Path, "甲.md");
}

// Titles are tried against the names without ".md", in steps: exact name, then prefix, containment
// and keywords. With several candidates in a step the first listed wins, not the longest: 市场分析报告
// starts with both 市场 and 市场分析 and gets 市场.md. Keywords come from splitting a name at characters
// such as 与, 和 and ·, so 产品与市场 yields 产品. The empty title needs its own answer, because an empty
// string is contained in any name.
TEST_F(TemplateRoomTest, MatchTemplateFile) {
  auto room = Load(
      "├── 市场.md @a\n├── 市场分析.md @a\n├── 产品与市场.md @b\n├── 人物·设定.md @c\n"
      "├── 甲和乙.md @d\n├── docs/\n└── ... @e\n");
  ASSERT_TRUE(room);
  struct Case {
    std::string title;
    std::string want;  // empty: none
  } cases[] = {
      {"市场分析", "市场分析.md"},       // exact base beats an earlier prefix
      {"市场分析报告", "市场.md"},       // the first base that is a prefix
      {"详细的市场分析", "市场.md"},     // contained: the first file in order
      {"产品规划", "产品与市场.md"},     // keyword 产品
      {"本次人物小传", "人物·设定.md"},  // keyword 人物
      {"甲丙", ""},                      // keywords of one character do not count
      {"设定", "人物·设定.md"},          // the base contains the title
      {"完全无关", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = room->parts().project().matchTemplateFile(c.title);
    EXPECT_EQ(got ? got->Path : "", c.want) << c.title;
  }
}

// The current phase is the lowest phase that still has a missing static file. The master's pending
// files are limited to that phase, so 序.md and 结论.md stay hidden until both phase-1 files exist,
// whoever owns them.
TEST_F(TemplateRoomTest, PhasesFollowTheWorkspace) {
  auto room = Load(
      "├── 大纲.md @planner phase:1\n├── 设定.md @boss phase:1\n├── 序.md @boss phase:2\n"
      "├── 人物.md @writer phase:2\n└── 结论.md @boss phase:2\n");
  ASSERT_TRUE(room);
  EXPECT_EQ(room->parts().project().currentMinPhase(), 1);
  EXPECT_FALSE(room->parts().project().allStaticFilesDone());
  EXPECT_EQ(Paths(room->parts().project().findPendingMasterFiles()),
            (std::vector<std::string>{"设定.md"}));

  Touch("设定.md");
  EXPECT_TRUE(
      room->parts().project().findPendingMasterFiles().empty());  // planner's file is still due
  Touch("大纲.md");
  EXPECT_EQ(room->parts().project().currentMinPhase(), 2);
  EXPECT_EQ(Paths(room->parts().project().findPendingMasterFiles()),
            (std::vector<std::string>{"序.md", "结论.md"}));

  for (const char* f : {"序.md", "人物.md", "结论.md"}) Touch(f);
  // 0 is returned when nothing is missing, the same number as for a missing phase-0 file or no
  // template at all. Code that needs to know whether the work is finished has to ask
  // allStaticFilesDone.
  EXPECT_EQ(room->parts().project().currentMinPhase(), 0);
  EXPECT_TRUE(room->parts().project().allStaticFilesDone());
  EXPECT_TRUE(room->parts().project().findPendingMasterFiles().empty());

  // Deleting a file moves the project back to that file's phase.
  Remove("设定.md");
  EXPECT_EQ(room->parts().project().currentMinPhase(), 1);
  EXPECT_EQ(Paths(room->parts().project().findPendingMasterFiles()),
            (std::vector<std::string>{"设定.md"}));
}

// With no static file to wait for, the static part counts as done from the start. The dynamic
// entry's phase 2 does not enter the minimum, which stays 0.
TEST_F(TemplateRoomTest, AllStaticFilesDoneWithoutStaticFiles) {
  auto room = Load("├── chapters/\n└── ... @boss phase:2\n");
  ASSERT_TRUE(room);
  EXPECT_TRUE(room->parts().project().allStaticFilesDone());
  EXPECT_EQ(room->parts().project().currentMinPhase(), 0);
}

TEST_F(TemplateRoomTest, ValidatePhaseAssignments) {
  const std::string lines =
      "├── 大纲.md @planner phase:1\n├── 设定.md @boss phase:1\n├── 人物.md @writer phase:2\n"
      "├── 甲.md @analyst phase:1\n├── 乙.md @analyst phase:3\n";
  using Reasons = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    // Appended after the shared lines, so these entries come last in the template. That puts the
    // writer's phase-1 序.md behind their phase-2 人物.md, and the earlier phase must still win.
    std::string extra;                  // further template lines
    std::vector<std::string> existing;  // files present in the workspace
    Assignments assignments;
    // nullopt stands for no check at all, which happens when the current phase is 0; an empty map
    // stands for a check that refused nobody.
    std::optional<Reasons> want;
  } cases[] = {
      {"a later phase is refused, the current one and members without files are not",
       "",
       {},
       {{"planner", "写"}, {"writer", "写"}, {"analyst", "写"}, {"boss", "写"}},
       Reasons{{"writer",
                "《人物.md》属于 phase:2，但 phase:1 还有未完成文件："
                "大纲.md(@planner)、设定.md(@boss)、甲.md(@analyst)"}}},
      {"the member's current target decides",
       "",
       {"甲.md", "大纲.md"},
       {{"analyst", "写"}},
       Reasons{{"analyst", "《乙.md》属于 phase:3，但 phase:1 还有未完成文件：设定.md(@boss)"}}},
      {"a member's later-phase file listed first does not hold its current one back",
       "├── 序.md @writer phase:1\n",
       {},
       {{"writer", "写"}},
       Reasons{}},
      {"phase 2 current: phase 3 refused, phase 2 passes",
       "",
       {"大纲.md", "设定.md", "甲.md"},
       {{"writer", "写"}, {"analyst", "写"}},
       Reasons{{"analyst", "《乙.md》属于 phase:3，但 phase:2 还有未完成文件：人物.md(@writer)"}}},
      {"everything done: nothing checked",
       "",
       {"大纲.md", "设定.md", "人物.md", "甲.md", "乙.md"},
       {{"analyst", "写"}},
       std::nullopt},
      {"a missing phase-0 file: nothing checked",
       "└── 附录.md @boss\n",
       {},
       {{"writer", "写"}},
       std::nullopt},
      {"huge phases compare without overflow",
       "└── 巨.md @writer phase:99999999999999999999\n",
       {"大纲.md", "设定.md", "人物.md", "甲.md", "乙.md"},
       {{"writer", "写"}, {"planner", "写"}},
       Reasons{}},
  };
  for (const auto& c : cases) {
    // Load leaves workspace files alone, so the files of the previous case have to go first or
    // they would count as finished here.
    std::filesystem::remove_all(d.path() / "rooms/r/workspace");
    for (const auto& f : c.existing) Touch(f);
    auto room = Load(lines + c.extra);
    ASSERT_TRUE(room);
    EXPECT_EQ(room->parts().project().validatePhaseAssignments(c.assignments), c.want) << c.name;
  }
}

// The directory is the nearest one listed before the first dynamic entry, given without its slash:
// 正文 rather than 卷一 in the first case, where the later "... @x" is ignored. With no directory
// ahead of the entry the name falls back to "chapters", even if one follows. Without a dynamic
// entry the fields stay empty and 0.
TEST_F(TemplateRoomTest, DynamicFileInfo) {
  struct Case {
    std::string lines;
    std::string dir, owner;
    int phase;
  } cases[] = {
      {"├── 甲.md @a\n├── 卷一/\n├── 正文/\n│   └── ... @boss phase:4\n├── 附录/\n└── ... @x\n",
       "正文", "boss", 4},
      {"├── ... @writer phase:2\n├── 卷/\n", "chapters", "writer", 2},
      {"├── 甲.md @a\n├── 卷/\n", "", "", 0},
  };
  for (const auto& c : cases) {
    auto room = Load(c.lines);
    ASSERT_TRUE(room);
    auto got = room->parts().project().getDynamicFileInfo();
    EXPECT_EQ(got.Dir, c.dir) << c.lines;
    EXPECT_EQ(got.Owner, c.owner) << c.lines;
    EXPECT_EQ(got.Phase, c.phase) << c.lines;
  }
}

TEST_F(TemplateRoomTest, ListChapterFiles) {
  auto room = Load("├── chapters/\n└── ... @boss\n");
  ASSERT_TRUE(room);
  // A directory that does not exist yet gives an empty list, not an error.
  EXPECT_TRUE(room->parts().project().listChapterFiles("chapters").empty());
  // Chapter 2 is written before chapter 1, so the expected order shows that the list is sorted by
  // name.
  Touch("chapters/第2章.md");
  Touch("chapters/第1章.md");
  Touch("chapters/notes.txt");
  // Creates a directory whose own name ends in .md. It must not be listed as a chapter, and the
  // file inside it must not be found either.
  Touch("chapters/子目录.md/x.md");
  Touch("outside.md");
  // A real .md file waits at the place "../escape" leads to, so the empty answer below proves that
  // the name is refused rather than that nothing was there.
  d.Write("rooms/r/escape/第9章.md", "x");
  EXPECT_EQ(room->parts().project().listChapterFiles("chapters"),
            (std::vector<std::string>{"第1章.md", "第2章.md"}));
  // Names that would leave the workspace list nothing.
  EXPECT_TRUE(room->parts().project().listChapterFiles("../escape").empty());
  // An absolute name needs refusing as well: joining one to a std::filesystem path discards the
  // base directory.
  EXPECT_TRUE(room->parts().project().listChapterFiles("/etc").empty());
}

// A template name that can never be saved (a backslash, a path leaving the
// workspace, an element over 255 bytes) is named once and counts for no
// phase, so the project goes on.
TEST_F(TemplateRoomTest, UnsavableNamesCountForNoPhase) {
  const std::string tooLong = std::string(250, 'x') + "字字字";  // 262 bytes with ".md"
  ::testing::internal::CaptureStderr();
  auto room =
      Load("├── 方案\\附录.md @boss phase:1\n├── ../escape.md @boss phase:1\n├── " + tooLong +
           ".md @planner phase:1\n" + "├── 方案.md @planner phase:1\n└── 内.md @planner phase:2\n");
  // The capture ends before the first assertion that can leave the test, so a failed Load does not
  // leave stderr redirected for the tests after it. The warning has to be written while the room
  // is opened, as nothing later is captured.
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(room);
  const Project& p = room->parts().project();
  EXPECT_EQ(p.currentMinPhase(), 1);
  // The boss owns two unsavable phase-1 names. They are not pending, or the master would be asked
  // for the same files again and again.
  EXPECT_TRUE(p.findPendingMasterFiles().empty());
  Touch("方案.md");
  // This is where "../escape.md" leads when taken from the workspace directory.
  d.Write("rooms/r/escape.md", "在工作区外");
  EXPECT_EQ(p.currentMinPhase(), 2);
  // The overlong phase-1 name also belongs to the planner and never exists. If it counted, it
  // would remain the first missing file and hide 内.md.
  EXPECT_EQ(p.findMemberTargetFile("planner")->Path, "内.md");
  EXPECT_EQ(p.validatePhaseAssignments({{"planner", "写"}}),
            (std::map<std::string, std::string>{}));
  Touch("内.md");
  EXPECT_TRUE(p.allStaticFilesDone());

  const std::string named =
      "方案\\附录.md(@boss)、../escape.md(@boss)、" + tooLong + ".md(@planner)";
  EXPECT_NE(log.find("[room r] 项目模板中的文件名无法保存，不计入阶段完成: " + named),
            std::string::npos)
      << log;
  EXPECT_EQ(p.takeUnsavableNotice(), "项目模板中的文件名无法保存，已不计入阶段完成：" + named);
  // The notice is handed out once; the first call uses it up, even through a const reference.
  EXPECT_EQ(p.takeUnsavableNotice(), "");
}

TEST_F(TemplateRoomTest, BuildProjectContext) {
  auto room = Load(
      "├── 大纲.md @planner phase:1\n├── chapters/\n│   └── ... @writer phase:3\n"
      "└── 总结.md @boss\n");
  ASSERT_TRUE(room);
  // The whole text is compared, so spacing and wording are fixed too. A missing phase is written
  // as phase:0, and the marker for the reader's own files follows the phase.
  EXPECT_EQ(room->parts().project().buildProjectContext("planner"),
            "<project_template>\n项目文件结构（系统自动管理文件保存）：\n\n"
            "  大纲.md  @planner  phase:1 ← 你负责\n"
            "  chapters/ (目录)\n"
            "  ... @writer phase:3 (动态扩展)\n"
            "  总结.md  @boss  phase:0\n"
            "\n输出规范：工作完成后，最终回复只输出文件的 Markdown 正文内容（以 # 标题 开头）。\n"
            "系统会自动保存到对应文件。不要在文档中夹杂状态描述或对话内容。\n"
            "</project_template>");
  // The writer owns just the dynamic entry, and that line does not get the marker.
  EXPECT_EQ(room->parts().project().buildProjectContext("writer").find("← 你负责"),
            std::string::npos);
}

TEST_F(TemplateRoomTest, BuildWorkflowStepWithTodoFiles) {
  auto room = Load(
      "├── 大纲.md @planner phase:1\n├── 设定.md @boss phase:1\n├── 人物.md @writer phase:2\n"
      "├── 序.md @boss phase:3\n├── 六.md @writer phase:6\n├── 七.md @writer phase:7\n"
      "├── 八.md @boss phase:8\n├── chapters/\n└── ... @boss phase:9\n");
  ASSERT_TRUE(room);
  Touch("大纲.md");
  EXPECT_EQ(room->parts().project().buildWorkflowStep(),
            "<workflow_progress>\n已完成的文件：\n  [done] 大纲.md\n待产出的文件：\n"
            "  [todo] 设定.md (@boss, phase:1)\n  [todo] 人物.md (@writer, phase:2)\n"
            "  [todo] 序.md (@boss, phase:3)\n  [todo] 六.md (@writer, phase:6)\n"
            "  [todo] 七.md (@writer, phase:7)\n  [todo] 八.md (@boss, phase:8)\n"
            "</workflow_progress>\n\n"
            "<next_action>\n当前阶段：phase 1\n"
            "⚠️ 严格规则：只能分配 phase 1 的任务，系统会阻止跨阶段分配。\n"
            "- 你负责：设定.md（系统将自动发起文档调用，你不需要在此输出文档正文）\n"
            "（后续 phase 2：人物.md(@writer) — 当前阶段完成后自动解锁）\n"
            "（后续 phase 3：序.md(@boss) — 当前阶段完成后自动解锁）\n"
            "（后续 phase 6：六.md(@writer) — 当前阶段完成后自动解锁）\n"
            "</next_action>\n"
            "请只分配 phase 1 "
            "的任务。你负责的文件由系统自动发起独立调用，不要在回复中输出完整文档正文。");

  // Phase 6 and beyond: the later lines stop at 6.
  for (const char* f : {"设定.md", "人物.md", "序.md", "六.md"}) Touch(f);
  std::string step = room->parts().project().buildWorkflowStep();
  EXPECT_NE(step.find("当前阶段：phase 7\n"), std::string::npos);
  EXPECT_NE(step.find("- 分配给 @writer：七.md\n"), std::string::npos);
  // 八.md of phase 8 is still missing at this point, so the absence comes from the limit at 6 and
  // not from a lack of later files.
  EXPECT_EQ(step.find("后续 phase"), std::string::npos);
}

// Covers both ends of the phase range: an entry without a phase makes phase 0 the current one, and
// a clamped phase becomes current once that file is there.
TEST_F(TemplateRoomTest, BuildWorkflowStepPhaseZeroAndHugePhases) {
  auto room = Load("├── 附录.md @planner\n└── 巨.md @boss phase:99999999999999999999\n");
  ASSERT_TRUE(room);
  std::string step = room->parts().project().buildWorkflowStep();
  EXPECT_NE(step.find("当前阶段：phase 0\n⚠️ 严格规则：只能分配 phase 0 的任务"), std::string::npos)
      << step;
  EXPECT_NE(step.find("- 分配给 @planner：附录.md\n</next_action>\n"), std::string::npos);
  EXPECT_EQ(step.find("后续 phase"), std::string::npos);  // no file of phases 1 to 6
  Touch("附录.md");
  step = room->parts().project().buildWorkflowStep();
  EXPECT_NE(step.find("当前阶段：phase 2147483647\n"), std::string::npos) << step;
  EXPECT_NE(step.find("- 你负责：巨.md"), std::string::npos);
  // The current phase is now the largest int, so counting on from it would overflow; looking for
  // later phases must end without that step.
  EXPECT_EQ(step.find("后续 phase"), std::string::npos);
}

TEST_F(TemplateRoomTest, BuildWorkflowStepWhenStaticFilesAreDone) {
  auto room = Load("├── 大纲.md @planner phase:1\n├── 正文/\n└── ... @boss phase:2\n");
  ASSERT_TRUE(room);
  Touch("大纲.md");
  // With the static files done, the phase and the person in charge come from the dynamic entry, as
  // currentMinPhase has nothing left to report but 0.
  const std::string head =
      "<workflow_progress>\n已完成的文件：\n  [done] 大纲.md\n待产出的文件：\n"
      "</workflow_progress>\n\n<next_action>\n当前阶段：phase 2 — 章节写作\n负责人：boss\n";
  const std::string tail =
      "系统将自动发起章节文档调用，你不需要在回复中输出章节正文。\n"
      "请简短说明接下来要写哪一章，系统会自动发起文档调用。\n</next_action>\n";
  EXPECT_EQ(room->parts().project().buildWorkflowStep(), head + tail);
  Touch("正文/第1章.md");
  Touch("正文/第2章.md");
  // The chapter section appears between head and tail only once chapters exist, and each name
  // carries the directory taken from the template.
  EXPECT_EQ(room->parts().project().buildWorkflowStep(),
            head + "已完成章节：\n  [done] 正文/第1章.md\n  [done] 正文/第2章.md\n" + tail);

  // The second room uses the same workspace, where 大纲.md is already present, so it is finished on
  // opening. Having no dynamic entry, it ends with the general closing text instead of a chapter
  // step.
  auto plain = Load("└── 大纲.md @planner phase:1\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->parts().project().buildWorkflowStep(),
            "<workflow_progress>\n已完成的文件：\n  [done] 大纲.md\n待产出的文件：\n"
            "</workflow_progress>\n\n"
            "所有模板文件已完成。请根据你的 AGENT.md 工作流程决定下一步行动（如向用户交付、"
            "或进入下一阶段）。");
}

}  // namespace
}  // namespace orv::room
