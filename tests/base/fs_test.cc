#include "base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/test_support.h"

namespace orv {
namespace {

mode_t modeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every write replaces the file through a temporary file beside it: the
// permissions of a replaced file stay, a new file is 0644, nothing is left
// behind, and a failed write leaves the old content.
TEST(WriteFileTest, ReplacesWholeAndKeepsPermissions) {
  test::ScratchDir d;
  fs::path p = d.path() / "a.md";
  ASSERT_TRUE(WriteFile(p, "one"));
  EXPECT_EQ(modeOf(p), 0644u);
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  ASSERT_TRUE(WriteFile(p, "two"));
  EXPECT_EQ(*ReadFile(p), "two");
  EXPECT_EQ(modeOf(p), 0600u) << "a replaced file keeps its permissions";
  EXPECT_EQ(ListDir(d.path())->size(), 1u) << "no temporary file is left";

  // A link is replaced by the file, never written through.
  fs::path outside = d.path() / "outside.md";
  ASSERT_TRUE(WriteFile(outside, "secret"));
  fs::create_symlink(outside, d.path() / "link.md");
  ASSERT_TRUE(WriteFile(d.path() / "link.md", "new"));
  EXPECT_EQ(*ReadFile(outside), "secret");
  EXPECT_FALSE(fs::is_symlink(d.path() / "link.md"));

  // Failures: a directory in the way, a missing directory.
  MakeDirs(d.path() / "dir").value();
  EXPECT_FALSE(WriteFile(d.path() / "dir", "x"));
  EXPECT_TRUE(IsDir(d.path() / "dir"));
  EXPECT_FALSE(WriteFile(d.path() / "missing" / "a.md", "x"));
  EXPECT_EQ(ListDir(d.path())->size(), 4u);
}

TEST(WriteFileTest, FromDescriptorStreams) {
  test::ScratchDir d;
  std::string big(3 << 20, 'x');
  fs::path src = d.Write("src.bin", big);
  int fd = ::open(src.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteFileFrom(d.path() / "copy.bin", fd));
  ::close(fd);
  EXPECT_EQ(*ReadFile(d.path() / "copy.bin"), big);
}

// Only WriteFile's own temporary files under the given roots go; nothing
// else, however alike, and nothing reached through a symbolic link.
TEST(RemoveStaleTempFilesTest, OnlyOwnNamesUnderTheRoots) {
  test::ScratchDir d;
  struct Case {
    const char* rel;
    bool removed;
  } cases[] = {
      {"rooms/.orvanta-tmp-Ab12Cd", true},
      {"rooms/r/workspace/deep/.orvanta-tmp-XYZ789", true},
      {"agents/a/.orvanta-tmp-000000", true},
      {"rooms/.orvanta-tmp-short", false},
      {"rooms/.orvanta-tmp-abcdefg", false},
      {"rooms/.orvanta-tmp-ab_cde", false},
      {"rooms/notes.orvanta-tmp-abc123", false},
      {"rooms/.orvanta-tmp-Dir123/keep.md", false},  // a directory of that name stays
      {"elsewhere/.orvanta-tmp-Out123", false},      // not under a root
  };
  for (const auto& c : cases) d.Write(c.rel, "x");
  ASSERT_EQ(::symlink((d.path() / "elsewhere/.orvanta-tmp-Out123").c_str(),
                      (d.path() / "rooms/.orvanta-tmp-Lnk123").c_str()),
            0);
  ASSERT_EQ(::symlink((d.path() / "elsewhere").c_str(), (d.path() / "agents/link").c_str()), 0);

  EXPECT_EQ(RemoveStaleTempFiles({d.path() / "rooms", d.path() / "agents", d.path() / "missing"}),
            3u);
  for (const auto& c : cases) EXPECT_EQ(Exists(d.path() / c.rel), !c.removed) << c.rel;
  EXPECT_TRUE(Exists(d.path() / "rooms/.orvanta-tmp-Lnk123"));
}

TEST(ReadFileLimitedTest, RefusesPastTheBound) {
  test::ScratchDir d;
  fs::path p = d.Write("a.md", "12345");
  EXPECT_EQ(*ReadFileLimited(p, 5), "12345");
  auto big = ReadFileLimited(p, 4);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrorCode::kTooLarge));
  EXPECT_TRUE(ReadFileLimited(d.path() / "none", 4).error().Is(ErrorCode::kNotFound));
}

// Below a data directory nothing is opened through a symbolic link: links
// planted for a file, for a directory on the way and for the directory a
// save goes to are refused with a clear error, nothing outside is written,
// and the listings leave them out. The data directory itself may be a link.
TEST(DataRootsTest, NoSaveOrReadGoesThroughALink) {
  test::ScratchDir d;
  const fs::path outside = d.path() / "outside";
  const fs::path real = d.path() / "real-rooms";
  const fs::path rooms = d.path() / "rooms";  // the data directory: a link, allowed
  ASSERT_TRUE(MakeDirs(outside));
  ASSERT_TRUE(MakeDirs(real / "lab" / "workspace"));
  ASSERT_EQ(::symlink(real.c_str(), rooms.c_str()), 0);
  ASSERT_TRUE(WriteFile(outside / "target.md", "untouched"));
  SetDataRoots({rooms});
  struct Link {
    fs::path at;
    fs::path to;
  } links[] = {
      {rooms / "lab" / "workspace" / "doc.md", outside / "target.md"},  // a workspace file
      {rooms / "evil", outside},                                        // a room directory
      {rooms / "lab" / "history", outside},                             // a directory inside
      {rooms / "lab" / "tasks.md", outside / "target.md"},              // a file of the room
  };
  for (const auto& l : links) ASSERT_EQ(::symlink(l.to.c_str(), l.at.c_str()), 0) << l.at;

  struct Case {
    std::string what;
    std::function<Status()> op;
  } cases[] = {
      {"write a linked file", [&] { return WriteFile(rooms / "lab/workspace/doc.md", "PWNED"); }},
      {"write into a linked room", [&] { return WriteFile(rooms / "evil/room.md", "PWNED"); }},
      {"write below a linked folder",
       [&] { return WriteFile(rooms / "lab/history/2027-01-01.md", "PWNED"); }},
      {"write a linked room file", [&] { return WriteFile(rooms / "lab/tasks.md", "PWNED"); }},
      {"append through a link",
       [&]() -> Status {
         auto fd = OpenData(rooms / "lab/history/x.md", O_WRONLY | O_APPEND | O_CREAT);
         if (fd) ::close(*fd);
         return fd ? Status{} : Fail(std::move(fd).error());
       }},
      {"make folders through a link", [&] { return MakeDirs(rooms / "evil/workspace"); }},
      {"read a linked file",
       [&]() -> Status {
         auto r = ReadFile(rooms / "lab/workspace/doc.md");
         return r ? Status{} : Fail(std::move(r).error());
       }},
      {"list a linked folder",
       [&]() -> Status {
         auto r = ListDir(rooms / "evil");
         return r ? Status{} : Fail(std::move(r).error());
       }},
  };
  for (const auto& c : cases) {
    Status st = c.op();
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().message().ends_with(": symbolic link refused"))
        << c.what << ": " << st.error().message();
  }
  EXPECT_EQ(*ReadFile(outside / "target.md"), "untouched");
  auto left = ListDir(outside);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);  // only target.md

  // What is no link works as before; the listings leave the links out.
  ASSERT_TRUE(WriteFile(rooms / "lab/workspace/new.md", "ok"));
  EXPECT_EQ(*ReadFile(rooms / "lab/workspace/new.md"), "ok");
  ASSERT_TRUE(MakeDirs(rooms / "lab/a/b"));
  auto names = ListDir(rooms / "lab/workspace");
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0].name, "new.md");
  auto top = ListDir(rooms);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].name, "lab");
  SetDataRoots({});
}

}  // namespace
}  // namespace orv
