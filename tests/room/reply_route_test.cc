// Where a reply goes, decided from the facts alone: a table of cases.
#include "room/reply_route.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace orv::room {
namespace {

using Kind = ReplyRoute::Kind;

// It has no heading, so it can stand alone as a long plain reply or follow a "# " line as the body
// of a document.
const std::string kLong(201 * 3, 'x');  // 603 characters

// The facts and the reply go in; the other fields are compared with the route that comes out. An
// artifact of nullopt means that nothing is announced, which is not the same as an empty title.
struct RouteCase {
  const char* name;
  RouteFacts facts;
  std::string reply;
  Kind kind;
  std::string path;
  std::string content;  // "" for a chat line
  std::optional<std::string> artifact;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name when a row fails,
// instead of dumping the bytes of the struct.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

// The default owner equals the member set in Facts, so a file belongs to the replying member
// unless a case says otherwise, as c.md with "other" does.
ProjectFile File(std::string path, std::string owner = "writer") {
  return ProjectFile{std::move(path), std::move(owner), 0, false, false};
}

// A path counts as missing unless it is in written. With a.md and b.md owned and {"a.md"} written,
// the first missing file is b.md, so the reply goes there. The lambda copies the set because it
// outlives the parameter.
RouteFacts Facts(std::vector<ProjectFile> owned = {}, std::set<std::string> written = {}) {
  RouteFacts f;
  f.member = "writer";
  f.owned = std::move(owned);
  f.missing = [written](const std::string& p) { return !written.contains(p); };
  f.now = 0;
  return f;
}

// Both owned files are still missing, so plain text would go to a.md without the target. The cases
// thus prove that the target wins, even when it is not among the owned files.
RouteFacts Given(std::string target) {
  RouteFacts f = Facts({File("a.md"), File("b.md")});
  f.givenTarget = std::move(target);
  return f;
}

// The match is set apart from the owned list, so a case can pass a file of another owner. Such a
// match is passed over: c.md of "other" leaves the reply to a.md, the first missing file.
RouteFacts Titled(std::vector<ProjectFile> owned, ProjectFile match) {
  RouteFacts f = Facts(std::move(owned));
  f.titleMatch = std::move(match);
  return f;
}

// With no owned files the template rules cannot take the reply. The known file then decides the
// path, while the artifact title still comes from the reply's heading.
RouteFacts Known(std::string file) {
  RouteFacts f = Facts();
  f.knownArtifact = std::move(file);
  return f;
}

class RouteTest : public ::testing::TestWithParam<RouteCase> {};

// The checks do not stop at the first mismatch, so a failing row shows every field that differs.
TEST_P(RouteTest, Decides) {
  const RouteCase& c = GetParam();
  ReplyRoute r = RouteReply(c.facts, c.reply);
  EXPECT_EQ(r.kind, c.kind);
  EXPECT_EQ(r.path, c.path);
  EXPECT_EQ(r.content, c.content);
  EXPECT_EQ(r.artifactTitle, c.artifact);
}

// The case names become test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RouteTest,
    ::testing::Values(
        // The file the member was told to write: the trimmed reply under a
        // heading of its name, announced as an artifact.
        RouteCase{"GivenTargetGetsHeading", Given("报告/调研.md"), "\n 正文 \n", Kind::kGivenFile,
                  "报告/调研.md", "# 报告/调研\n\n正文", "报告/调研"},
        RouteCase{"GivenTargetKeepsOwnHeading", Given("a.md"), "  # 自己的标题\n正文\n",
                  Kind::kGivenFile, "a.md", "# 自己的标题\n正文", "a"},
        // An owned template file: the reply unchanged (not trimmed) under a
        // heading, no artifact.
        RouteCase{"OnlyOwnedFile", Facts({File("a.md")}), "正文", Kind::kTemplateFile, "a.md",
                  "# a\n\n正文", std::nullopt},
        RouteCase{"OwnedFileKeepsReplyWithHeading", Facts({File("a.md")}), " # 标题\n正文",
                  Kind::kTemplateFile, "a.md", " # 标题\n正文", std::nullopt},
        RouteCase{"TitleNamesOwnedFile", Titled({File("a.md"), File("b.md")}, File("b.md")),
                  "# 乙\n正文", Kind::kTemplateFile, "b.md", "# 乙\n正文", std::nullopt},
        RouteCase{"TitleNamesAnothersFileThenFirstMissing",
                  Titled({File("a.md"), File("b.md")}, File("c.md", "other")), "# 丙\n正文",
                  Kind::kTemplateFile, "a.md", "# 丙\n正文", std::nullopt},
        RouteCase{"FirstLineNamesFile", Facts({File("市场.md"), File("竞品分析.md")}),
                  "## 竞品分析\n正文", Kind::kTemplateFile, "竞品分析.md",
                  "# 竞品分析\n\n## 竞品分析\n正文", std::nullopt},
        RouteCase{"FirstNotWritten", Facts({File("a.md"), File("b.md")}, {"a.md"}), "正文",
                  Kind::kTemplateFile, "b.md", "# b\n\n正文", std::nullopt},
        RouteCase{"AllWrittenLongGoesLast", Facts({File("a.md"), File("b.md")}, {"a.md", "b.md"}),
                  kLong, Kind::kTemplateFile, "b.md", "# b\n\n" + kLong, std::nullopt},
        RouteCase{"AllWrittenShortIsChat", Facts({File("a.md"), File("b.md")}, {"a.md", "b.md"}),
                  "好的", Kind::kChat, "", "", std::nullopt},
        // General routing: a document under its title, or the member's known file.
        RouteCase{"DocumentByTitle", Facts(), "# 市场调研\n\n" + kLong, Kind::kDocument,
                  "市场调研.md", "# 市场调研\n\n" + kLong, "市场调研"},
        RouteCase{"DocumentToKnownFile", Known("旧.md"), "# 新标题\n\n" + kLong, Kind::kDocument,
                  "旧.md", "# 新标题\n\n" + kLong, "新标题"},
        RouteCase{"ChatLine", Facts(), "你好，我在。", Kind::kChat, "", "", std::nullopt}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv::room
