// Inbound WebSocket messages: the keys of every message, and the approval's
// own keys read only for the messages that use them.
#include "api/ws_message.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::api {
namespace {

struct InboundCase {
  const char* name;
  std::string text;
  bool decodes = false;
  std::string type{}, content{}, mode{}, comment{};
  size_t assignments = 0;
};
void PrintTo(const InboundCase& c, std::ostream* os) { *os << c.name; }
class InboundTest : public ::testing::TestWithParam<InboundCase> {};

TEST_P(InboundTest, Decodes) {
  const auto& c = GetParam();
  auto msg = DecodeInbound(c.text);
  ASSERT_EQ(msg.has_value(), c.decodes);
  if (!msg) return;
  EXPECT_EQ(msg->Type, c.type);
  EXPECT_EQ(msg->Content, c.content);
  EXPECT_EQ(msg->Mode, c.mode);
  EXPECT_EQ(msg->Comment, c.comment);
  EXPECT_EQ(msg->Assignments.size(), c.assignments);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InboundTest,
    ::testing::Values(
        InboundCase{"UserMessage", R"({"TYPE":"user_message","content":"你好"})", true,
                    "user_message", "你好"},
        InboundCase{"NotJson", "hello", false},
        InboundCase{"ContentNotText", R"({"type":"user_message","content":1})", false},
        // Keys of the approval on the other messages are unknown keys there.
        InboundCase{"UserMessageWithNumberComment",
                    R"({"type":"user_message","content":"hi","comment":1})", true, "user_message",
                    "hi"},
        InboundCase{"SetModeWithTextAssignments",
                    R"({"type":"set_mode","mode":"build","assignments":"x"})", true, "set_mode", "",
                    "build"},
        InboundCase{"StopWithObjectComment", R"({"type":"stop","comment":{}})", true, "stop"},
        InboundCase{"RejectWithComment", R"({"type":"reject_assignments","comment":"不要"})", true,
                    "reject_assignments", "", "", "不要"},
        InboundCase{"RefuseCommandWithReason", R"({"type":"refuse_command","comment":"别联网"})",
                    true, "refuse_command", "", "", "别联网"},
        InboundCase{"RunCommandIgnoresComment", R"({"type":"run_command","comment":"x"})", true,
                    "run_command"},
        // A wrong shape in the approval's own keys is left out, the message kept.
        InboundCase{"RejectWithNumberComment", R"({"type":"reject_assignments","comment":1})", true,
                    "reject_assignments"},
        InboundCase{"ApproveWithTasks",
                    R"({"type":"approve_assignments","assignments":[{"to":"a","task":"t"}]})", true,
                    "approve_assignments", "", "", "", 1},
        InboundCase{"ApproveWithTextAssignments",
                    R"({"type":"approve_assignments","assignments":"x"})", true,
                    "approve_assignments"},
        InboundCase{"ApproveWithBadItem",
                    R"({"assignments":[{"to":1}],"type":"approve_assignments"})", true,
                    "approve_assignments"}));

// A message whose object has more keys than any client message holds is
// refused before its keys are read.
std::string ManyKeys(int n) {
  std::string text = R"({"type":"user_message","content":"hi")";
  for (int i = 0; i < n; ++i) text += ",\"k" + std::to_string(i) + "\":0";
  return text + "}";
}
TEST(InboundKeysTest, ObjectOfTooManyKeysIsRefused) {
  EXPECT_TRUE(DecodeInbound(ManyKeys(900)).has_value());
  EXPECT_FALSE(DecodeInbound(ManyKeys(5000)).has_value());
}

}  // namespace
}  // namespace orv::api
