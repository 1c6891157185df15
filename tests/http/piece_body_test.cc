// File answers in pieces: the bytes equal those of the answer built in memory.
#include "api/http/piece_body.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "support/test_support.h"

namespace orv::http {
namespace {

// Starts with more set, so the source is asked at least once, even for an empty file. Each piece
// is copied before the next call, so a source may reuse its buffer.
std::string Drain(PieceSource& src) {
  std::string out;
  std::string_view piece;
  bool more = true;
  while (more) {
    EXPECT_TRUE(src.Next(piece, more));
    out.append(piece);
  }
  return out;
}

TEST(PieceBodyTest, JsonFileAnswerEqualsTheAnswerBuiltInMemory) {
  test::ScratchDir dir;
  // The texts are sized from the real piece length, so they keep straddling the boundary if it
  // changes: piece - 1 letters put one byte of a three-byte character before it and two after.
  const size_t piece = FileSource::kPiece;
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"escapes", "<a href=\"x\">&</a>\n\t\\ \x01"},
      // A three-byte character across the first piece boundary, and one
      // right at it.
      {"split character", std::string(piece - 1, 'a') + "文件" + std::string(piece, 'b')},
      {"character at the boundary", std::string(piece - 3, 'a') + "文" + "z"},
      {"four-byte character split", std::string(piece - 2, 'a') + "\xF0\x9F\x98\x80" + "!"},
      {"invalid bytes", std::string(piece - 1, 'a') + "\xE6\x96" + "x\xFF" + "end"},
      {"an unfinished character at the end", std::string(10, 'a') + "\xE6\x96"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    dir.Write("f.md", tc.text);
    int fd = ::open((dir.path() / "f.md").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto file = std::make_shared<FileBody>(fd);
    // The file supplies only the inside of the JSON string; the prefix and suffix complete the
    // object. The suffix ends in a newline because JsonBody's text does.
    file->prefix = "{\"content\":\"";
    file->suffix = "\"}\n";
    file->json_string = true;
    FileSource src(file);
    Json want;
    want["content"] = tc.text;
    EXPECT_EQ(Drain(src), JsonBody(want));
  }
}

}  // namespace
}  // namespace orv::http
