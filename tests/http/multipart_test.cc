/*
 * Feeds hand-written request bodies to ParseMultipart and compares the parts byte for byte. The
 * boundary comes from the Content-Type value, the body is cut at the matching delimiter lines, and
 * FindFile and FormValue then look fields up by name in the resulting list. Input that cannot be
 * parsed gives a kInvalid error whose exact message is checked.
 */
#include "api/http/multipart.h"

#include <gtest/gtest.h>

namespace orv::http {
namespace {

// In a body this boundary appears as "--XyZ" before each part and as "--XyZ--" at the end.
const char kType[] = "multipart/form-data; boundary=XyZ";

// The line break before a delimiter belongs to the delimiter, not to the data: "writers\r\n" gives
// "writers", and the single "\r\n" of the last part gives empty data.
TEST(MultipartTest, FileAndTextFields) {
  std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"team\"\r\n"
      "\r\n"
      "writers\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"team.zip\"\r\n"
      "Content-Type: application/zip\r\n"
      "\r\n"
      "PK\x03\x04 data\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n"
      "\r\n"
      "\r\n"
      "--XyZ--\r\n";
  auto parts = ParseMultipart(kType, body);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "team");
  EXPECT_EQ((*parts)[0].filename, "");
  EXPECT_EQ((*parts)[0].content_type, "");
  EXPECT_EQ((*parts)[0].data, "writers");
  EXPECT_EQ((*parts)[1].name, "file");
  EXPECT_EQ((*parts)[1].filename, "team.zip");
  EXPECT_EQ((*parts)[1].content_type, "application/zip");
  EXPECT_EQ((*parts)[1].data, "PK\x03\x04 data");
  EXPECT_EQ((*parts)[2].data, "");

  // Only a part with a filename counts as a file, so "team" exists as a field but is not found
  // here. FormValue returns "" for an absent name, which a caller cannot tell from a field sent
  // empty.
  const FormPart* f = FindFile(*parts, "file");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->filename, "team.zip");
  EXPECT_EQ(FindFile(*parts, "team"), nullptr);
  EXPECT_EQ(FormValue(*parts, "team"), "writers");
  EXPECT_EQ(FormValue(*parts, "nope"), "");
}

// The explicit length of 20 keeps the NUL bytes; without it the string would end after "a".
// "--XyZx" runs on past the boundary and "--Xy" falls short of it, so neither ends the part.
TEST(MultipartTest, BinaryDataKeepsEveryByte) {
  // NUL bytes, line ends and near-boundaries inside the data.
  std::string data("a\0b\r\n--XyZx\r\n--Xy\n\r\0", 20);
  data += "\r\n--XyZ-";  // "--XyZ-" alone is not a close delimiter
  // A lone CR at the end of the data meets the CRLF of the delimiter. Only that CRLF may be
  // removed, so this CR has to survive.
  data += "tail\r";
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"b.bin\"\r\n\r\n" + data +
      "\r\n--XyZ--";
  auto parts = ParseMultipart(kType, body);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].data, data);
}

// Accepted spellings. The quoted boundary contains "=", so its parameter must be split at the
// first one only. Type, parameter and header names ignore case, and text before the first or after
// the closing delimiter is dropped. In the last row the blank line that ends the headers also
// serves as the line break before the closing delimiter, which leaves empty data.
TEST(MultipartTest, Variants) {
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> want;  // name → data
  };
  const Case cases[] = {
      {"quoted boundary with specials",
       "multipart/form-data; charset=utf-8; boundary=\"a:b=c\"",
       "--a:b=c\r\nContent-Disposition: form-data; name=x\r\n\r\n1\r\n--a:b=c--\r\n",
       {{"x", "1"}}},
      {"bare LF line ends",
       kType,
       "--XyZ\nContent-Disposition: form-data; name=\"x\"\n\nline1\nline2\n--XyZ\n"
       "Content-Disposition: form-data; name=\"y\"\n\n2\n--XyZ--\n",
       {{"x", "line1\nline2"}, {"y", "2"}}},
      {"preamble, epilogue, blanks after the boundary",
       "Multipart/Form-Data; BOUNDARY=XyZ",
       "preamble\r\n--XyZ \t\r\ncontent-disposition: form-data; name=\"x\"\r\n\r\nv\r\n--XyZ--"
       "\r\nepilogue",
       {{"x", "v"}}},
      {"no parts", kType, "--XyZ--\r\n", {}},
      {"empty data right after the headers",
       kType,
       "--XyZ\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n--XyZ--",
       {{"x", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = ParseMultipart(c.type, c.body);
    ASSERT_TRUE(parts) << parts.error().message();
    std::vector<std::pair<std::string, std::string>> got;
    // Reduced to pairs, one comparison covers the number of parts, their order and their data.
    for (const auto& p : *parts) got.emplace_back(p.name, p.data);
    EXPECT_EQ(got, c.want);
  }
}

TEST(MultipartTest, Errors) {
  // A well-formed part without a closing delimiter. The boundary rows fail on the Content-Type
  // before it matters; used alone, or with a delimiter cut short, it is the truncated body.
  const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\ndata";
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {"not multipart", "application/json", "{}", "request Content-Type isn't multipart/form-data"},
      {"missing boundary", "multipart/form-data", part,
       "no multipart boundary param in Content-Type"},
      {"empty boundary", "multipart/form-data; boundary=\"\"", part,
       "no multipart boundary param in Content-Type"},
      {"no opening boundary", kType, "just text", "multipart: no opening boundary"},
      {"truncated body", kType, part, "multipart: truncated body (missing closing boundary)"},
      {"cut inside the closing boundary", kType, part + "\r\n--Xy",
       "multipart: truncated body (missing closing boundary)"},
      {"truncated headers", kType, "--XyZ\r\nContent-Disposition: form-data",
       "multipart: truncated part headers"},
      {"malformed header", kType, "--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--",
       "multipart: malformed part header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = ParseMultipart(c.type, c.body);
    // Nothing is returned for the parts read before the failure: a truncated upload gives an
    // error, not a shorter list.
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error().message(), c.error);
    EXPECT_TRUE(parts.error().Is(ErrorCode::kInvalid));
  }
}

}  // namespace
}  // namespace orv::http
