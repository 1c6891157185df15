/*
 * Pins how a server name and a tool name become one name that a model accepts, and which server
 * names are allowed. The first suite checks the mapping alone: replaced characters, the length
 * limit and the hashed cut. The second sends several tools through one shared set of taken names,
 * so the order of the tools decides which of them keeps the plain name. The last test covers the
 * characters and the length of a server name.
 */
#include "mcp/names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace orv::mcp {
namespace {

struct NameCase {
  const char* name;
  std::string server, tool;
  std::string want;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class ToolNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ToolNameTest, MapsToModelRules) {
  std::string got = ToolName(GetParam().server, GetParam().tool);
  EXPECT_EQ(got, GetParam().want);
  EXPECT_LE(got.size(), kMaxToolName);
  // The cast matters: isalnum has undefined behaviour for a negative char, which a non-ASCII byte
  // can be.
  for (char c : got)
    EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') << got;
}

// With the six characters of "mcp_s_" this gives 86, so the name is cut to 49 letters plus "_" and
// eight hash digits: 6 + 49 + 9 = 64, the same length as the ExactlyTheLimit case (6 + 58).
const std::string kLong(80, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolNameTest,
    ::testing::Values(
        NameCase{"Plain", "files", "read", "mcp_files_read"},
        NameCase{"HyphensKept", "my-db", "run-query", "mcp_my-db_run-query"},
        // Dots, slashes, blanks and non-ASCII bytes are not allowed by models.
        NameCase{"DisallowedCharacters", "fs", "dir.list/all now", "mcp_fs_dir_list_all_now"},
        NameCase{"NonAscii", "fs", "读取", "mcp_fs_______"},
        NameCase{"ExactlyTheLimit", "s", std::string(58, 't'), "mcp_s_" + std::string(58, 't')},
        // Longer names are cut and keep a hash of the full name.
        NameCase{"Long", "s", kLong, "mcp_s_" + std::string(49, 'a') + "_9817c816"},
        NameCase{"LongDiffersAtTheEnd", "s", kLong + "b",
                 "mcp_s_" + std::string(49, 'a') + "_e1708e9c"}),
    [](const auto& info) { return std::string(info.param.name); });

struct UniqueCase {
  const char* name;
  std::vector<std::string> taken;                          // offered before
  std::vector<std::pair<std::string, std::string>> tools;  // server, tool in order
  std::vector<std::string> want;
};
void PrintTo(const UniqueCase& c, std::ostream* os) { *os << c.name; }

class UniqueToolNameTest : public ::testing::TestWithParam<UniqueCase> {};

TEST_P(UniqueToolNameTest, KeepsNamesApart) {
  // One set serves all calls of a case. The test never adds a result to it, so UniqueToolName has
  // to record each name it hands out; otherwise the third colliding tool could not get "_3".
  std::set<std::string> taken(GetParam().taken.begin(), GetParam().taken.end());
  std::vector<std::string> got;
  for (const auto& [server, tool] : GetParam().tools)
    got.push_back(UniqueToolName(server, tool, taken));
  EXPECT_EQ(got, GetParam().want);
  // A set drops duplicates, so equal sizes mean that no two tools share a name.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UniqueToolNameTest,
    ::testing::Values(
        // Two servers with a tool of the same name: the server names keep them apart.
        UniqueCase{
            "SameToolTwoServers", {}, {{"a", "read"}, {"b", "read"}}, {"mcp_a_read", "mcp_b_read"}},
        // Different names that map alike get a number.
        UniqueCase{"CollideAfterMapping",
                   {},
                   {{"a_b", "c"}, {"a", "b_c"}, {"a", "b.c"}},
                   {"mcp_a_b_c", "mcp_a_b_c_2", "mcp_a_b_c_3"}},
        UniqueCase{"AgainstTakenNames", {"mcp_x_y", "skill_web"}, {{"x", "y"}}, {"mcp_x_y_2"}},
        // A numbered name still fits the limit.
        UniqueCase{
            "LongCollision",
            {},
            {{"s", std::string(57, 't') + "_"}, {"s", std::string(57, 't') + "."}},
            {"mcp_s_" + std::string(57, 't') + "_", "mcp_s_" + std::string(56, 't') + "_2"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerNameTest, SafeSingleNames) {
  for (const char* ok : {"files", "my-db", "a_1", "A"}) EXPECT_TRUE(IsServerName(ok)) << ok;
  for (const char* bad : {"", "..", "a/b", "a b", "名字", "x.y"})
    EXPECT_FALSE(IsServerName(bad)) << bad;
  // 32 characters is the longest server name accepted; 33 is refused.
  EXPECT_TRUE(IsServerName(std::string(32, 'a')));
  EXPECT_FALSE(IsServerName(std::string(33, 'a')));
}

}  // namespace
}  // namespace orv::mcp
