/*
 * Exercises a room's documents against a real scratch directory and store: recognising and
 * splitting document text, writing and listing workspace files, rendering them for a prompt,
 * applying edit blocks and routing agent replies. The two text functions are checked by plain
 * tables; the other tests share a fixture that opens a room whose event callback fills a
 * mutex-guarded list. A successful write reaches the disk, files the text it replaced in the store
 * as a version and comes back as an event, so tests compare these three places. Team files must be
 * on disk before the room opens, because file ownership is read from them.
 */
#include "room/workspace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "room/documents.h"
#include "room/output_routing.h"
#include "room/room.h"
#include "room/turn.h"
#include "support/test_support.h"

namespace orv::room {
namespace {

using test::ScratchDir;

// `prefix` padded with `unit` to exactly `n` characters.
std::string Fill(std::string_view prefix, size_t n, std::string_view unit = "字") {
  // Length is counted in characters, so the result is exact only when `unit` is a single
  // character. A prefix that already has `n` or more characters comes back unchanged.
  std::string s(prefix);
  for (size_t have = CountChars(prefix); have < n; ++have) s += unit;
  return s;
}

// The limits must be exceeded, not just reached: 301 characters pass with a heading or a book
// title where 300 fail, and 201 pass with two subheadings where 200 fail.
TEST(IsDocumentTest, Table) {
  // 250 lies between the two limits, so this text and the next differ only in which limit applies
  // to them: 300 for one heading, 200 for two subheadings.
  const std::string oneHeading = Fill("引言\n# 标题\n", 250);
  const std::string twoSubheadings = Fill("引言\n## 一\n## 二\n", 250);
  struct Case {
    std::string name;
    std::string text;
    bool want;
  } cases[] = {
      {"one heading, 250 chars", oneHeading, false},
      {"two subheadings, 250 chars", twoSubheadings, true},
      {"leading heading, 301 chars", Fill("# 标题\n", 301), true},
      {"leading heading, 300 chars", Fill("# 标题\n", 300), false},
      {"inner heading, 301 chars", Fill("引言\n# 标题\n", 301), true},
      {"heading without blank", Fill("引言\n#标题\n", 400), false},
      {"two subheadings, 201 chars", Fill("\n## 一\n## 二\n", 201), true},
      {"two subheadings, 200 chars", Fill("\n## 一\n## 二\n", 200), false},
      {"one subheading, 400 chars", Fill("\n## 一\n", 400), false},
      {"book title with 6 line feeds, 301 chars", Fill("《书》\n\n\n\n\n\n", 301), true},
      {"book title with 5 line feeds", Fill("《书》\n\n\n\n\n", 400), false},
      {"book title, 300 chars", Fill("《书》\n\n\n\n\n\n", 300), false},
      {"only the opening mark", Fill("《书\n\n\n\n\n\n", 400), false},
      // Characters, not bytes: 150 Chinese characters are 450 bytes.
      {"leading heading, 150 Chinese chars", Fill("# 标题\n", 150), false},
      {"plain text", Fill("", 1000), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDocument(c.text), c.want) << c.name;
}

// A text is cut at its level-one headings; what precedes the first one is dropped, and so is a
// piece of 200 characters or fewer. Level-two headings do not cut.
TEST(SplitDocumentsTest, Table) {
  // The prefix has 4 characters including the line feed, so 197 fill characters follow and the
  // piece is just long enough to be kept.
  const std::string a = Fill("# 甲\n", 201, "甲");
  const std::string b = Fill("# 乙\n", 300, "乙");
  const std::string shortDoc = Fill("# 丙\n", 200, "丙");
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"no heading", Fill("正文\n## 小节\n", 500), {}},
      {"empty", "", {}},
      {"leading heading", a, {a}},
      {"preamble dropped, pieces trimmed", "前言\n" + a + "\n\n  \n" + b + "\n\n", {a, b}},
      {"200 chars dropped, 201 kept", shortDoc + "\n" + a, {a}},
      {"heading without blank is no split", Fill("#甲\n", 500), {}},
  };
  // Comparing whole vectors checks the number and order of the pieces as well as their text.
  for (const auto& c : cases) EXPECT_EQ(splitDocuments(c.text), c.want) << c.name;
}

// Gives each test its own directory, database and event list. Rooms are opened by the test itself,
// so it can put agents, teams or files in place first.
class WorkspaceTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may use `store` without
  // checking it.
  void SetUp() override {
    auto st = store::Store::New((d.path() / "t.db").string());
    ASSERT_TRUE(st.has_value()) << st.error().message();
    store = *st;
  }

  // A room named "r" without agents, wired to the store and the event list.
  std::shared_ptr<Room> NewRoom(std::string_view roomMd = "---\nname: r\n---\n") {
    // The room shares the fixture's store object, which lets a test read versions and messages
    // directly, or close the store underneath the room.
    return NewRoom(roomMd, store);
  }
  // The same with another store (null: none).
  std::shared_ptr<Room> NewRoom(std::string_view roomMd, std::shared_ptr<store::Store> db) {
    // The room description has to be on disk before Open is called on its folder.
    d.Write("rooms/r/room.md", roomMd);
    auto r = Room::Open(d.path() / "rooms/r", {d.path() / "agents", d.path() / "skills", nullptr,
                                               std::move(db), [this](const Event& e) {
                                                 // Writes made on several threads announce their
                                                 // events on those threads, hence the lock. The
                                                 // callback also captures the fixture, so a room must
                                                 // not outlive it; tests hold theirs in a local
                                                 // variable.
                                                 std::lock_guard lock(mu);
                                                 events.push_back(e);
                                               }});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // ASSERT macros need a function returning void, so a failure is recorded above and null is
    // returned. Callers stop on it with their own ASSERT_TRUE.
    if (!r) return nullptr;
    return *r;
  }

  // The fixture does not create this directory; it appears with the first successful write, and
  // some tests rely on its absence.
  std::filesystem::path ws() const { return d.path() / "rooms/r/workspace"; }
  std::string Read(std::string_view rel) const {
    auto got = ReadFile(ws() / std::string(rel));
    // The marker keeps an absent file apart from an empty one, which would read as "".
    return got ? *got : "<missing>";
  }
  // A failed query gives the same empty list as a file without versions. Tests that must tell them
  // apart ask the store themselves.
  std::vector<std::string> Versions(const std::string& file) const {
    std::vector<std::string> out;
    auto got = store->GetFileVersions("r", file);
    if (got)
      for (const auto& v : *got) out.push_back(v.Content);
    return out;  // newest first
  }
  // Returns a copy taken under the lock, so callers can inspect it while other threads go on
  // emitting.
  std::vector<Event> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  // Only the order and kind of events, for tests that do not care about their fields.
  std::vector<std::string> Types() {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.Type);
    return out;
  }

  // Declared before `store`, so it is destroyed after it: the directory holding t.db outlives the
  // fixture's hold on the database.
  ScratchDir d;
  std::shared_ptr<store::Store> store;
  std::mutex mu;  // guards events
  std::vector<Event> events;
};

TEST_F(WorkspaceTest, SaveStoresPreviousContentAsVersion) {
  auto room = NewRoom();
  ASSERT_TRUE(room);
  ASSERT_TRUE(room->parts().workspace().Write("a.md", "一", "writer"));
  EXPECT_TRUE(Versions("a.md").empty()) << "first save keeps no version";
  ASSERT_TRUE(room->parts().workspace().Write("a.md", "二", "writer"));
  ASSERT_TRUE(room->parts().workspace().Write("a.md", "三", "writer"));
  EXPECT_EQ(Read("a.md"), "三");
  // Three writes leave two versions, since the current text 三 lives only in the file.
  EXPECT_EQ(Versions("a.md"), (std::vector<std::string>{"二", "一"}));

  // An empty previous content is not kept.
  ASSERT_TRUE(room->parts().workspace().Write("empty.md", "", "writer"));
  // This write does replace an existing file, but the replaced text is "", so there is nothing to
  // keep.
  ASSERT_TRUE(room->parts().workspace().Write("empty.md", "内容", "writer"));
  EXPECT_TRUE(Versions("empty.md").empty());

  // Subdirectories are created; the version is filed under the name as given.
  ASSERT_TRUE(room->parts().workspace().Write("chapters/第1章.md", "初稿", "writer"));
  ASSERT_TRUE(room->parts().workspace().Write("chapters/第1章.md", "终稿", "writer"));
  EXPECT_EQ(Read("chapters/第1章.md"), "终稿");
  EXPECT_EQ(Versions("chapters/第1章.md"), (std::vector<std::string>{"初稿"}));

  auto evs = Events();
  // Three writes to a.md, two to empty.md and two to the chapter: first saves and saves without a
  // version are announced too.
  ASSERT_EQ(evs.size(), 7u);
  for (const auto& e : evs) {
    EXPECT_EQ(e.Type, "workspace_file");
    EXPECT_EQ(e.Action, "updated");
    EXPECT_EQ(e.RoomID, "r");
  }
  EXPECT_EQ(evs.back().Filename, "chapters/第1章.md");
}

// Each version carries the writer of the text it keeps; a user's edit over
// a member's document keeps the member's text under the member's name.
TEST_F(WorkspaceTest, VersionsCarryTheAuthorOfTheReplacedText) {
  auto room = NewRoom();
  ASSERT_TRUE(room);
  ASSERT_TRUE(room->parts().workspace().Write("a.md", "成员稿", "writer"));
  ASSERT_TRUE(room->parts().workspace().Write("a.md", "用户稿", "user"));
  ASSERT_TRUE(room->parts().workspace().Write("a.md", "主持稿", "master"));
  auto got = store->GetFileVersions("r", "a.md");
  ASSERT_TRUE(got);
  // Each row pairs a text with whoever wrote it, not with whoever replaced it: 用户稿 was replaced by
  // master but is filed under user.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Content, "用户稿");
  EXPECT_EQ((*got)[0].Agent, "user");
  EXPECT_EQ((*got)[1].Content, "成员稿");
  EXPECT_EQ((*got)[1].Agent, "writer");

  // A second object over the same directory (a reloaded room, a REST
  // handler) knows the writer too.
  Workspace other(ws(), "r", store, nullptr);
  // The text replaced here, 主持稿, was written through the room's object. Its author must therefore
  // be found outside the memory of the object that wrote it.
  ASSERT_TRUE(other.Write("a.md", "再改", "user"));
  got = store->GetFileVersions("r", "a.md");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].Content, "主持稿");
  EXPECT_EQ((*got)[0].Agent, "master");
}

// A write that cannot reach the disk is reported and announces nothing: a
// read-only workspace (for a user other than root) or a directory where the
// file should be.
TEST_F(WorkspaceTest, FailedWriteIsReportedAndNotAnnounced) {
  auto room = NewRoom();
  ASSERT_TRUE(room);
  ASSERT_TRUE(room->parts().workspace().Write("a.md", "一", "writer"));
  // A directory with the file's name makes the write fail for root as well, so this part needs no
  // check of the user id.
  ASSERT_TRUE(MakeDirs(ws() / "b.md"));
  EXPECT_FALSE(room->parts().workspace().Write("b.md", "二", "writer"));
  // Same failure one level up: the workspace only returns an error, while the room's save also
  // emits a notice, which gives the single agent_message expected below.
  EXPECT_FALSE(room->parts().saveDocument("writer", "b.md", "二", std::nullopt));
  // Root is not held back by permission bits, so the write would succeed and the expectations
  // would fail.
  if (::geteuid() != 0) {
    std::filesystem::permissions(
        ws(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto st = room->parts().workspace().Write("c.md", "三", "writer");
    // Write permission is restored before anything is checked, so the directory can be cleaned up
    // whatever the outcome.
    std::filesystem::permissions(ws(), std::filesystem::perms::owner_all);
    EXPECT_FALSE(st);
    EXPECT_FALSE(Exists(ws() / "c.md"));
  }
  // Only the first write is announced; the room's failed save is told as an
  // error notice instead.
  EXPECT_EQ(Types(), (std::vector<std::string>{"workspace_file", "agent_message"}));
  EXPECT_EQ(Events().back().Role, "error");
  EXPECT_TRUE(Events().back().Content.starts_with("保存文档 b.md 失败")) << Events().back().Content;
}

// Two writers of one file take turns: every replaced text is kept once.
TEST_F(WorkspaceTest, ConcurrentWritersOfOneFileTakeTurns) {
  auto room = NewRoom();
  ASSERT_TRUE(room);
  // The threads write 0 to 39 and 1000 to 1039. All 80 texts differ, so a repeated version can
  // only come from two writers having read the same previous text.
  constexpr int kWrites = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i)
        EXPECT_TRUE(room->parts().workspace().Write("a.md", std::to_string(t * 1000 + i), "w"));
    });
  }
  // All writers must be done before the versions are counted.
  for (auto& th : threads) th.join();
  auto got = store->GetFileVersions("r", "a.md");
  ASSERT_TRUE(got);
  std::set<std::string> kept;
  for (const auto& v : *got) kept.insert(v.Content);
  // 80 writes replace 79 texts: the first finds no file and the last one's text is still in it.
  EXPECT_EQ(got->size(), 2u * kWrites - 1);
  // The set drops duplicates, so equal sizes mean that each kept text is different.
  EXPECT_EQ(kept.size(), got->size()) << "no text kept twice, none lost";
}

// A version record that cannot be kept does not refuse the edit, and says so.
TEST_F(WorkspaceTest, AFailedVersionRecordIsLogged) {
  auto room = NewRoom();
  ASSERT_TRUE(room);
  ASSERT_TRUE(room->parts().workspace().Write("a.md", "一", "writer"));
  // Closed only after the first write, so the next one has a text to file and a store that can no
  // longer take it.
  ASSERT_TRUE(store->Close().has_value());
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(room->parts().workspace().Write("a.md", "二", "writer"));
  // Ends the capture before the checks, so that their own failure messages reach the terminal.
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Read("a.md"), "二");
  // Only the fixed start of the line is compared; what follows the colon is the reason for the
  // failure.
  EXPECT_NE(log.find("[room r] 文档 a.md 的版本记录失败: "), std::string::npos) << log;
}

// Without a store there is nowhere to keep the replaced text; the write must still succeed and be
// announced like any other.
TEST_F(WorkspaceTest, SaveWithoutStore) {
  auto room = NewRoom("---\nname: r\n---\n", nullptr);
  ASSERT_TRUE(room);
  ASSERT_TRUE(room->parts().workspace().Write("a.md", "一", "writer"));
  ASSERT_TRUE(room->parts().workspace().Write("a.md", "二", "writer"));
  EXPECT_EQ(Read("a.md"), "二");
  EXPECT_EQ(Types(), (std::vector<std::string>{"workspace_file", "workspace_file"}));
}

TEST_F(WorkspaceTest, SaveRefusesUnsafeNames) {
  auto room = NewRoom();
  ASSERT_TRUE(room);
  // Lies one level above the workspace, exactly where "../x.md" points, so an escaping write would
  // change it.
  d.Write("rooms/r/x.md", "原文");
  // Names are refused by their form, not by where they lead: "a/../b.md" would stay inside and is
  // refused too. ".", "./" and "//" leave no file name once cleaned. The explicit length 6 keeps
  // the zero byte and what follows it in the string.
  for (const std::string& name : std::vector<std::string>{
           "../x.md", "/abs.md", (d.path() / "abs.md").string(), "a/../b.md", "../../escape.md", "",
           "a\\b.md", std::string("a\0b.md", 6), ".", "./", "//"}) {
    auto st = room->parts().workspace().Write(name, "覆盖", "writer");
    ASSERT_FALSE(st) << Quote(name);
    // The code sets a bad name apart from a write that failed on disk.
    EXPECT_TRUE(st.error().Is(ErrorCode::kInvalid));
    // A second attempt must fail in the same way: the first refusal may not leave anything behind
    // that lets the name through.
    EXPECT_FALSE(room->parts().workspace().Write(name, "再覆盖", "writer"));
  }
  EXPECT_FALSE(Exists(ws())) << "nothing was written, not even the directory";
  EXPECT_EQ(*ReadFile(d.path() / "rooms/r/x.md"), "原文");
  EXPECT_FALSE(Exists(d.path() / "abs.md"));
  EXPECT_FALSE(Exists(d.path() / "escape.md"));
  EXPECT_FALSE(Exists("/abs.md"));
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(Versions("../x.md").empty());
}

// A save of an agent's document: a name that would leave the workspace does
// nothing at all, a name with a backslash element fails like any other
// failed save, with the notice in the conversation.
TEST_F(WorkspaceTest, FailedSaveOfABackslashNameIsShown) {
  auto room = NewRoom();
  ASSERT_TRUE(room);
  EXPECT_FALSE(room->parts().saveDocument("writer", "../x.md", "覆盖", std::nullopt));
  EXPECT_TRUE(Events().empty());
  // On Linux a backslash is an ordinary file name character, so this name does not leave the
  // workspace; it is refused all the same, but visibly.
  EXPECT_FALSE(room->parts().saveDocument("writer", "报告\\附录.md", "正文", std::nullopt));
  auto shown = Events();
  // The one event belongs to the second save, as the list was still empty after the first.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].Type, "agent_message");
  EXPECT_EQ(shown[0].Agent, "system");
  EXPECT_EQ(shown[0].Role, "error");
  EXPECT_TRUE(shown[0].Content.starts_with("保存文档 报告\\附录.md 失败: ")) << shown[0].Content;
  EXPECT_FALSE(Exists(ws()));
}

// "." and empty elements name the same file as the name without them: the
// file is saved, versioned and announced under its clean name, also from an
// edit block.
TEST_F(WorkspaceTest, SaveCleansDotAndEmptyElements) {
  auto room = NewRoom();
  ASSERT_TRUE(room);
  struct Case {
    std::string given;
    std::string clean;
  } cases[] = {
      {"./a.md", "a.md"},
      {"a//b.md", "a/b.md"},
      {"./sub/./c.md", "sub/c.md"},
      {"d.md/", "d.md"},
  };
  // The file is written under the given name, then under the clean one. Had the two been treated
  // as different files, the second write would count as a first save and leave no version. Each
  // case uses its own clean name, so histories do not mix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    ASSERT_TRUE(room->parts().workspace().Write(c.given, "一", "writer"));
    ASSERT_TRUE(room->parts().workspace().Write(c.clean, "二", "writer"));
    EXPECT_EQ(Read(c.clean), "二");
    EXPECT_EQ(Versions(c.clean), (std::vector<std::string>{"一"}));
    EXPECT_EQ(Events().back().Filename, c.clean);
  }
  // Written straight to disk, past the workspace, so the edit below starts from a file the room
  // has not saved itself.
  d.Write("rooms/r/workspace/TodoList.md", "- [ ] 写大纲");
  auto [file, applied] = applyDocumentEdit(
      room->parts(),
      "<<<EDIT ./TodoList.md>>>\n<<<FIND>>>- [ ] 写大纲<<<REPLACE>>>- [x] 写大纲<<<END>>>");
  EXPECT_TRUE(applied);
  EXPECT_EQ(file, "TodoList.md");
  EXPECT_EQ(Read("TodoList.md"), "- [x] 写大纲");
}

TEST_F(WorkspaceTest, ListSkipsDotFilesAndSubdirectories) {
  auto room = NewRoom();
  ASSERT_TRUE(room);
  EXPECT_TRUE(room->parts().workspace().List().empty()) << "missing workspace";
  EXPECT_FALSE(room->parts().workspace().HasTodoList());
  // b.md is created before a.md, so the sorted result cannot be mere creation order.
  d.Write("rooms/r/workspace/b.md", "乙");
  d.Write("rooms/r/workspace/a.md", "甲");
  d.Write("rooms/r/workspace/empty.md", "");
  d.Write("rooms/r/workspace/.hidden.md", "隐");
  d.Write("rooms/r/workspace/chapters/第1章.md", "章");
  d.Write("rooms/r/workspace/TodoList.md/inner.md", "目录而非文件");
  EXPECT_EQ(room->parts().workspace().List(),
            (std::vector<std::string>{"a.md", "b.md", "empty.md"}));
  EXPECT_FALSE(room->parts().workspace().HasTodoList())
      << "a directory named TodoList.md is no to-do list";

  ScratchDir other;
  other.Write("rooms/r/workspace/TodoList.md", "- [ ] 任务");
  other.Write("rooms/r/room.md", "---\nname: r\n---\n");
  auto r2 =
      Room::Open(other.path() / "rooms/r", {other.path() / "agents", other.path() / "skills"});
  ASSERT_TRUE(r2.has_value());
  EXPECT_TRUE((*r2)->parts().workspace().HasTodoList());
}

TEST_F(WorkspaceTest, ContextCutsLongFilesAndSkipsOthers) {
  auto room = NewRoom();
  ASSERT_TRUE(room);
  // With nothing to show the block is wholly empty, without the surrounding tags, so a prompt can
  // include it unconditionally.
  EXPECT_EQ(room->parts().workspace().PromptBlock(), "");
  d.Write("rooms/r/workspace/.hidden.md", "隐");
  d.Write("rooms/r/workspace/empty.md", "");
  d.Write("rooms/r/workspace/sub/c.md", "子目录");
  EXPECT_EQ(room->parts().workspace().PromptBlock(), "") << "nothing renderable";

  // The cut counts characters: 长 takes three bytes in UTF-8, so a limit of 4000 bytes would keep
  // only 1333 of them.
  d.Write("rooms/r/workspace/a.md", Fill("", 5000, "长"));
  EXPECT_EQ(room->parts().workspace().PromptBlock(),
            "<workspace_files>\n以下是团队已产出的文档，可供参考和评审：\n--- 📎 a.md ---\n" +
                Fill("", 4000, "长") + "\n...(截断)\n</workspace_files>");
}

// Files are taken in name order while their contents fit a common budget. One that does not fit is
// replaced by a line naming it, and smaller files after it can still get in.
TEST_F(WorkspaceTest, ContextBudget) {
  // A different character for each file, so content placed under the wrong name shows up.
  const char* units[] = {"甲", "乙", "丙", "丁", "戊", "己", "庚"};
  auto block = [&](std::string_view name, size_t n, std::string_view unit) {
    return "\n--- 📎 " + std::string(name) + " ---\n" + Fill("", n, unit) + "\n";
  };
  auto omitted = [](std::string_view name) {
    return "\n--- 📎 " + std::string(name) + " --- (已省略，超出上下文限制)\n";
  };
  // Has no line feed at its end because each block and each omission line starts with one.
  const std::string head = "<workspace_files>\n以下是团队已产出的文档，可供参考和评审：";
  {
    auto room = NewRoom();
    ASSERT_TRUE(room);
    std::string want = head;
    // Five files of 4000 characters make 20000 and are all shown; the sixth would bring 24000 and
    // is only named.
    for (int i = 0; i < 6; ++i) {
      std::string name = std::string(1, char('a' + i)) + ".md";
      d.Write("rooms/r/workspace/" + name, Fill("", 4000, units[i]));
      want += i < 5 ? block(name, 4000, units[i]) : omitted(name);
    }
    EXPECT_EQ(room->parts().workspace().PromptBlock(), want + "</workspace_files>");
  }
  {
    std::filesystem::remove_all(ws());  // a second layout in the same room
    auto room = NewRoom();
    ASSERT_TRUE(room);
    // The first five make 19000. The sixth would bring 23000 and is omitted, but its size is not
    // charged, so the seventh still fits at 19500.
    const size_t sizes[] = {4000, 4000, 4000, 4000, 3000, 4000, 500};
    std::string want = head;
    for (int i = 0; i < 7; ++i) {
      std::string name = std::string(1, char('a' + i)) + ".md";
      d.Write("rooms/r/workspace/" + name, Fill("", sizes[i], units[i]));
      want += i == 5 ? omitted(name) : block(name, sizes[i], units[i]);
    }
    EXPECT_EQ(room->parts().workspace().PromptBlock(), want + "</workspace_files>");
  }
}

// Blocks are applied one after the other, each on the text the previous one left. A block that is
// malformed, names an absent file or finds no match is passed over without stopping the rest.
TEST_F(WorkspaceTest, ApplyDocumentEdit) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // before
    std::string text;
    // The file of the last block that was applied, "" if none was; a later block that fails does
    // not change it.
    std::string wantFile;
    bool wantApplied;
    std::map<std::string, std::string> want;  // after
  } cases[] = {
      {"simple replace, groups trimmed",
       {{"a.md", "# 标题\n旧句子。\n"}},
       "说明\n<<<EDIT  a.md >>>\n<<<FIND>>>\n  旧句子  \n<<<REPLACE>>>\n新句子\n<<<END>>>\n",
       "a.md",
       true,
       {{"a.md", "# 标题\n新句子。\n"}}},
      {"first occurrence only",
       {{"a.md", "猫 猫 猫"}},
       "<<<EDIT a.md>>><<<FIND>>>猫<<<REPLACE>>>狗<<<END>>>",
       "a.md",
       true,
       {{"a.md", "狗 猫 猫"}}},
      {"two blocks on one file apply in turn",
       {{"a.md", "一二三"}},
       "<<<EDIT a.md>>>\n<<<FIND>>>一<<<REPLACE>>>甲<<<END>>>\n"
       "<<<EDIT a.md>>>\n<<<FIND>>>甲二<<<REPLACE>>>乙<<<END>>>",
       "a.md",
       true,
       {{"a.md", "乙三"}}},
      {"absent find text skipped, later block applies; last applied file reported",
       {{"a.md", "甲"}, {"b.md", "乙"}},
       "<<<EDIT a.md>>>\n<<<FIND>>>没有<<<REPLACE>>>x<<<END>>>\n"
       "<<<EDIT b.md>>>\n<<<FIND>>>乙<<<REPLACE>>>丙<<<END>>>\n"
       "<<<EDIT missing.md>>>\n<<<FIND>>>乙<<<REPLACE>>>丁<<<END>>>",
       "b.md",
       true,
       {{"a.md", "甲"}, {"b.md", "丙"}}},
      {"multi-line find and replace in a subdirectory",
       {{"chapters/第1章.md", "开头\n第一行\n第二行\n结尾"}},
       "<<<EDIT chapters/第1章.md>>>\n<<<FIND>>>\n第一行\n第二行\n<<<REPLACE>>>\n新行\n<<<END>>>",
       "chapters/第1章.md",
       true,
       {{"chapters/第1章.md", "开头\n新行\n结尾"}}},
      {"no REPLACE part",
       {{"a.md", "甲"}},
       "<<<EDIT a.md>>>\n<<<FIND>>>甲\n<<<END>>>",
       "",
       false,
       {{"a.md", "甲"}}},
      {"no white space after EDIT",
       {{"a.md", "甲"}},
       "<<<EDITa.md>>><<<FIND>>>甲<<<REPLACE>>>乙<<<END>>>",
       "",
       false,
       {{"a.md", "甲"}}},
      {"unterminated block",
       {{"a.md", "甲"}},
       "<<<EDIT a.md>>><<<FIND>>>甲<<<REPLACE>>>乙",
       "",
       false,
       {{"a.md", "甲"}}},
      {"no blocks", {{"a.md", "甲"}}, "普通回复", "", false, {{"a.md", "甲"}}},
  };
  auto room = NewRoom();
  ASSERT_TRUE(room);
  for (const auto& c : cases) {
    // All cases share one room, so files of the previous case are removed. This works because an
    // edit reads the file from disk when it is applied.
    std::filesystem::remove_all(ws());
    for (const auto& [f, content] : c.files) d.Write("rooms/r/workspace/" + f, content);
    auto [file, applied] = applyDocumentEdit(room->parts(), c.text);
    EXPECT_EQ(file, c.wantFile) << c.name;
    EXPECT_EQ(applied, c.wantApplied) << c.name;
    // `want` also lists files that must stay as they were, which catches an edit applied to the
    // wrong one.
    for (const auto& [f, content] : c.want) EXPECT_EQ(Read(f), content) << c.name << ": " << f;
  }
}

TEST_F(WorkspaceTest, ApplyDocumentEditStoresVersionsAndStaysInside) {
  auto room = NewRoom();
  ASSERT_TRUE(room);
  // The text to find really is in this file, so only the check of the name can keep the edits
  // below from matching.
  d.Write("rooms/r/x.md", "秘密");
  d.Write("rooms/r/workspace/a.md", "初稿");
  auto [file, applied] =
      applyDocumentEdit(room->parts(),
                        "<<<EDIT ../x.md>>>\n<<<FIND>>>秘密<<<REPLACE>>>泄露<<<END>>>\n"
                        "<<<EDIT " +
                            (d.path() / "rooms/r/x.md").string() +
                            ">>>\n<<<FIND>>>秘密<<<REPLACE>>>泄露<<<END>>>\n"
                            "<<<EDIT a/../../x.md>>>\n<<<FIND>>>秘密<<<REPLACE>>>泄露<<<END>>>\n");
  // The three names try a relative path, an absolute one and a ".." hidden behind a directory;
  // none may count as applied.
  EXPECT_FALSE(applied);
  EXPECT_EQ(file, "");
  EXPECT_EQ(*ReadFile(d.path() / "rooms/r/x.md"), "秘密");
  EXPECT_TRUE(Events().empty());

  // Assigns to the variables bound above; a second structured binding would need new names.
  std::tie(file, applied) =
      applyDocumentEdit(room->parts(), "<<<EDIT a.md>>>\n<<<FIND>>>初稿<<<REPLACE>>>二稿<<<END>>>");
  EXPECT_TRUE(applied);
  EXPECT_EQ(Read("a.md"), "二稿");
  // An edit goes through the same saving path as a write, so the replaced text becomes a version.
  EXPECT_EQ(Versions("a.md"), (std::vector<std::string>{"初稿"}));
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].Type, "workspace_file");
  EXPECT_EQ(Events()[0].Filename, "a.md");
}

// Follows one member without a project template: a short reply becomes a chat line, the first
// document picks a file name, and later documents stay in that file.
TEST_F(WorkspaceTest, GeneralRoutingOfReplies) {
  auto room = NewRoom();
  ASSERT_TRUE(room);
  // The rows are stored as those of a running request.
  room->RunTurnForTesting(5, [&](Turn&) {
    // No document: a member chat line, stored unless the caller stored it already.
    auto [file, saved] = saveAgentOutput(room->parts(), "writer", "好的，马上开始。", "写第一章");
    // An empty name with false tells the caller that the reply was shown as chat and not written
    // to a file.
    EXPECT_EQ(file, "");
    EXPECT_FALSE(saved);
    EXPECT_EQ(room->parts().conversation().lastActiveMember(), "writer");
    auto evs = Events();
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].Type, "agent_message");
    EXPECT_EQ(evs[0].Agent, "writer");
    EXPECT_EQ(evs[0].Role, "member");
    EXPECT_EQ(evs[0].Content, "好的，马上开始。");
    EXPECT_EQ(evs[1].Type, "task_done");
    EXPECT_EQ(evs[1].Agent, "writer");
    EXPECT_EQ(evs[1].Task, "写第一章");
    // Skips only the stored row: the editor still becomes the last active member.
    saveAgentOutput(room->parts(), "editor", "收到", "", /*storeChatLine=*/false);
    EXPECT_EQ(room->parts().conversation().lastActiveMember(), "editor");
    auto rows = store->GetMessages("r", 0, 0);
    ASSERT_TRUE(rows.has_value());
    // Two replies, one row: only the writer's line was stored, the editor's was left to its
    // caller.
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].Content, "好的，马上开始。");

    // A document: named after its title, then that file for every later document.
    events.clear();
    // Cleared so that the check after the document can show that saving one does not set it again.
    room->parts().conversation().setLastActiveMember("");
    // The full-width colon of the title becomes "-" in the file name, while the artifact event
    // keeps the title as written.
    const std::string doc1 = Fill("# 第一章：开端\n", 400);
    std::tie(file, saved) = saveAgentOutput(room->parts(), "writer", doc1, "写第一章");
    EXPECT_EQ(file, "第一章-开端.md");
    EXPECT_TRUE(saved);
    EXPECT_EQ(Read("第一章-开端.md"), doc1);
    EXPECT_EQ(room->parts().conversation().memberArtifact("writer"),
              std::optional<std::string>("第一章-开端.md"));
    EXPECT_EQ(room->parts().conversation().lastActiveMember(), "");
    EXPECT_EQ(Types(), (std::vector<std::string>{"workspace_file", "artifact", "task_done"}));
    EXPECT_EQ(Events()[1].Filename, "第一章-开端.md");
    EXPECT_EQ(Events()[1].Title, "第一章：开端");
    EXPECT_EQ(Events()[1].Agent, "writer");

    // By its own title this would become 修订版.md; the file remembered for the member wins, so a
    // retitled revision does not start a second file.
    const std::string doc2 = Fill("# 修订版\n", 400);
    std::tie(file, saved) = saveAgentOutput(room->parts(), "writer", doc2, "修改");
    EXPECT_EQ(file, "第一章-开端.md");
    EXPECT_EQ(Read("第一章-开端.md"), doc2);
    EXPECT_EQ(Versions("第一章-开端.md"), (std::vector<std::string>{doc1}));
  });
}

// With no usable title the name is built from the agent and the room's clock, which the test
// fixes.
TEST_F(WorkspaceTest, UntitledDocumentGetsTimestampName) {
  auto room = NewRoom();
  ASSERT_TRUE(room);
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  // Months count from 0, so 2 is March.
  tm.tm_mon = 2;
  tm.tm_mday = 1;
  tm.tm_hour = 14;
  tm.tm_min = 25;
  tm.tm_sec = 30;
  // Lets mktime work out whether daylight saving time applies.
  tm.tm_isdst = -1;
  // mktime reads the fields as local time and the file name is in local time too, so the expected
  // name does not depend on the machine's time zone.
  const std::time_t t = std::mktime(&tm);
  room->SetTestingOptions({[t] { return t; }, 0});
  // The heading lies inside the text, and 400 characters exceed the 300 required, so this still
  // counts as a document although its title is empty.
  const std::string doc = Fill("引言\n# \n", 400);  // a document with an empty heading
  auto [file, saved] = saveAgentOutput(room->parts(), "writer", doc, "");
  EXPECT_TRUE(saved);
  EXPECT_EQ(file, "writer-20250301-142530.md");
  EXPECT_EQ(Read(file), doc);
}

TEST_F(WorkspaceTest, SaveAgentOutputConcurrent) {
  auto room = NewRoom();
  ASSERT_TRUE(room);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // `i` is copied because the loop changes it while the threads run; the room is shared by
    // reference.
    threads.emplace_back([&, i] {
      std::string name = "m" + std::to_string(i);
      for (int k = 0; k < 5; ++k)
        saveAgentOutput(room->parts(), name, Fill("# 文档" + name + "\n", 400), "任务");
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    std::string name = "m" + std::to_string(i);
    EXPECT_EQ(room->parts().conversation().memberArtifact(name),
              std::optional<std::string>("文档" + name + ".md"));
    // Five saves replace four texts. The texts are identical, so a version is kept even when the
    // new text equals the old.
    EXPECT_EQ(Versions("文档" + name + ".md").size(), 4u);
  }
  // One file for each member: no save went to another member's file or opened a second one.
  EXPECT_EQ(room->parts().workspace().List().size(), 8u);
}

// A team with a project template: planner owns one file, analyst three.
class TemplateRoutingTest : public WorkspaceTest {
 protected:
  // Sets up the agents and the team first and opens the room last. The room file names team t,
  // whose template block gives each file its owner after the "@" sign; the order of its lines
  // matters to the routing tests.
  std::shared_ptr<Room> TemplateRoom() {
    d.Write("agents/t/boss/AGENT.md", "---\nname: boss\n---\n你是boss");
    d.Write("agents/t/planner/AGENT.md", "---\nname: planner\n---\n你是planner");
    d.Write("agents/t/analyst/AGENT.md", "---\nname: analyst\n---\n你是analyst");
    d.Write("agents/t/TEAM.md",
            "---\nname: t\n---\n```project-template\nworkspace/\n"
            "├── 大纲.md @planner phase:1\n"
            "├── 市场分析.md @analyst phase:2\n"
            "├── 竞品分析.md @analyst phase:2\n"
            "└── 结论.md @analyst phase:2\n```\n");
    return NewRoom("---\nname: r\nmaster: boss\nmembers: [planner, analyst]\nteam: t\n---\n");
  }
};

TEST_F(TemplateRoutingTest, SingleOwnedFileTakesEveryReply) {
  auto room = TemplateRoom();
  ASSERT_TRUE(room);
  // Checked first, since without a template the reply would take the general route and the
  // failures below would mislead.
  ASSERT_TRUE(room->parts().projectTemplate());
  ASSERT_EQ(room->parts().project().findOwnerFiles("planner").size(), 1u);
  // A single character is far from being a document, but with just one owned file there is no
  // choice to make, so it is saved.
  auto [file, saved] = saveAgentOutput(room->parts(), "planner", "好", "写大纲");
  EXPECT_EQ(file, "大纲.md");
  EXPECT_TRUE(saved);
  // A reply without a heading gets one made from the file name, without its extension.
  EXPECT_EQ(Read("大纲.md"), "# 大纲\n\n好");
  EXPECT_EQ(room->parts().conversation().memberArtifact("planner"),
            std::optional<std::string>("大纲.md"));
  // Unlike the general route, saving to an owned file emits no artifact event.
  EXPECT_EQ(Types(), (std::vector<std::string>{"workspace_file", "task_done"}));

  // Spaces before the "#" do not hide the heading, so no second one is added and the text is saved
  // exactly as given.
  const std::string headed = "  # 新大纲\n内容";
  saveAgentOutput(room->parts(), "planner", headed, "改");
  EXPECT_EQ(Read("大纲.md"), headed);
}

// The steps build on each other: each reply creates a file, and which owned files exist decides
// where the next one goes.
TEST_F(TemplateRoutingTest, SeveralOwnedFiles) {
  auto room = TemplateRoom();
  ASSERT_TRUE(room);
  ASSERT_TRUE(room->parts().projectTemplate());
  ASSERT_EQ(room->parts().project().findOwnerFiles("analyst").size(), 3u);

  // The title names an owned file.
  EXPECT_EQ(saveAgentOutput(room->parts(), "analyst", "# 竞品分析\n内容", "").first, "竞品分析.md");
  // The first line names an owned file.
  EXPECT_EQ(saveAgentOutput(room->parts(), "analyst", "关于市场分析的说明\n内容", "").first,
            "市场分析.md");
  // The first line chose the file but is no heading, so one is added and the line itself stays in
  // the text.
  EXPECT_EQ(Read("市场分析.md"), "# 市场分析\n\n关于市场分析的说明\n内容");
  // Otherwise the first owned file not written yet.
  EXPECT_EQ(saveAgentOutput(room->parts(), "analyst", "随便", "").first, "结论.md");

  // All three exist: a reply of 201 characters goes into the last file, one
  // of 200 falls through to general routing.
  d.Write("rooms/r/workspace/结论.md", "旧");
  // One character over the limit of 200. The title matches no file, so the choice can only come
  // from the length.
  const std::string long201 = Fill("# 无关\n", 201);
  EXPECT_EQ(saveAgentOutput(room->parts(), "analyst", long201, "").first, "结论.md");
  EXPECT_EQ(Read("结论.md"), long201);
  events.clear();
  // At 200 characters the owned files are passed over, and general routing wants more than 300 for
  // a single heading, so the reply ends up as chat.
  auto [file, saved] = saveAgentOutput(room->parts(), "analyst", Fill("# 无关\n", 200), "");
  EXPECT_EQ(file, "");
  EXPECT_FALSE(saved);
  EXPECT_EQ(Types(), (std::vector<std::string>{"agent_message", "task_done"}));

  // A title matching someone else's file gives nothing by itself.
  EXPECT_EQ(saveAgentOutput(room->parts(), "analyst", Fill("# 大纲\n", 300), "").first, "结论.md");
  // 大纲.md belongs to planner. The analyst's 300 characters go to the analyst's own last file by
  // length alone.
  EXPECT_EQ(Read("大纲.md"), "<missing>");
}

}  // namespace
// A closed (deleted) room writes nothing once Close has returned, although
// work of its still runs: no workspace file, history entry, task list,
// version or message row appears after that point.
TEST_F(WorkspaceTest, CloseStopsWritesInFlightConcurrent) {
  auto room = NewRoom();
  ASSERT_TRUE(room);
  constexpr int kWriters = 4;
  // Atomic because the test thread sets it while the writers poll it.
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};  // rounds of all writers together
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop.load(); ++i) {
        // Only eight names for each writer, so after the first eight rounds files are overwritten
        // and version rows are in play as well.
        std::string n = std::to_string(w) + "-" + std::to_string(i % 8);
        (void)room->parts().saveDocument("m", n + ".md", "第 " + std::to_string(i) + " 版",
                                         std::nullopt);
        room->parts().storeMessage("m", "member", "消息 " + n);
        room->parts().AppendHistory("member", "m", "记录 " + n);
        // Counted after all three kinds of write, so a counted round is a finished one.
        rounds.fetch_add(1);
      }
    });
  }
  auto waitRounds = [&](int n) {
    while (rounds.load() < n) std::this_thread::yield();
  };
  waitRounds(20);  // writes are under way
  // Close has to return before anything is deleted; a write still under way could otherwise bring
  // the folder or the rows back.
  room->Close();
  std::filesystem::remove_all(d.path() / "rooms/r");
  ASSERT_TRUE(store->DeleteRoomRows("r"));
  // 32 more rounds must finish. At most four, one for each writer, were already running when the
  // count was read, so at least 28 start after the deletion.
  waitRounds(rounds.load() + 8 * kWriters);  // and go on after the room closed
  stop = true;
  // With the writers gone, the checks below cannot pass merely because a late write has not landed
  // yet.
  for (auto& t : writers) t.join();
  EXPECT_FALSE(std::filesystem::exists(d.path() / "rooms/r"));
  EXPECT_TRUE(store->GetMessages("r", 10, 0)->empty());
  // Taken after the join, so a difference can only come from the save below. In an open room a
  // failed save would add an error notice.
  size_t before = Events().size();
  EXPECT_FALSE(room->parts().saveDocument("m", "late.md", "x", std::nullopt))
      << "a closed room writes nothing";
  EXPECT_EQ(Events().size(), before) << "a closed room emits nothing";
}

}  // namespace orv::room
