// The approval gate: what the waiting request gets back from the user's answer.
#include "room/approval.h"

#include <gtest/gtest.h>

#include <thread>

namespace orv::room {
namespace {

// The proposal that the assignment waits start from. An answer can drop a member or change a task,
// but it cannot add a member.
const Assignments kProposed{{"alice", "调研"}, {"bob", "写作"}};

// Runs a wait and answers it from the announce step (the moment the
// clients hear of it), as a fast client would.
ApprovalDecision AnswerAtOnce(ApprovalGate& gate, ApprovalAnswer answer) {
  // Filled in by the announce callback, which runs inside Wait. The gate must therefore accept
  // answers before it announces, and must not hold a lock that Answer needs while the callback
  // runs, or this would deadlock.
  Status st;
  ApprovalDecision d =
      gate.Wait(Context(), kProposed, [&] { st = gate.Answer(std::move(answer)); });
  EXPECT_TRUE(st) << "an answer right after the announcement is taken";
  return d;
}

// Each case gives one answer to the same proposal. Texts are trimmed first, so " " counts as empty
// and keeps the proposed task. An answer that names only unknown members is still an approval,
// with nothing approved. A rejection approves nothing, even when the answer lists members.
TEST(ApprovalGateTest, Answers) {
  struct Case {
    const char* name;  // the rule it pins
    ApprovalAnswer answer;
    ApprovalDecision::Kind kind;
    Assignments approved;
    std::string comment;
  } cases[] = {
      {"all approved as proposed",
       {false, "", {{"alice", "调研"}, {"bob", "写作"}}},
       ApprovalDecision::kApproved,
       kProposed,
       ""},
      {"one of two",
       {false, "", {{"bob", "写作"}}},
       ApprovalDecision::kApproved,
       {{"bob", "写作"}},
       ""},
      {"edited text is taken, trimmed",
       {false, "", {{"alice", "  只看 2024 年  "}}},
       ApprovalDecision::kApproved,
       {{"alice", "只看 2024 年"}},
       ""},
      {"empty text keeps the proposal",
       {false, "", {{"alice", " "}}},
       ApprovalDecision::kApproved,
       {{"alice", "调研"}},
       ""},
      {"members not proposed never run",
       {false, "", {{"mallory", "删库"}}},
       ApprovalDecision::kApproved,
       {},
       ""},
      {"rejection carries the comment",
       {true, " 换个思路 ", {{"alice", "调研"}}},
       ApprovalDecision::kRejected,
       {},
       "换个思路"},
  };
  for (const auto& c : cases) {
    // A new gate for each case, so no wait or answer carries over.
    ApprovalGate gate;
    ApprovalDecision d = AnswerAtOnce(gate, c.answer);
    EXPECT_EQ(d.kind, c.kind) << c.name;
    EXPECT_EQ(d.approved, c.approved) << c.name;
    EXPECT_EQ(d.comment, c.comment) << c.name;
  }
}

TEST(ApprovalGateTest, AnswerWithoutWaitIsRefused) {
  ApprovalGate gate;
  auto st = gate.Answer({});
  ASSERT_FALSE(st);
  // Without a wait the answer fails with kNotFound; it is not kept for the next wait.
  EXPECT_TRUE(st.error().Is(ErrorCode::kNotFound));
  // A finished wait does not take a late answer either.
  (void)AnswerAtOnce(gate, {true, "x", {}});
  EXPECT_FALSE(gate.Answer({}));
}

TEST(ApprovalGateTest, CancelEndsTheWaitConcurrent) {
  ApprovalGate gate;
  auto [ctx, cancel] = Context::WithCancel();
  std::thread stopper;
  // The cancel comes from another thread while this one is inside Wait. The thread object lives
  // outside the callback because destroying a thread that is still joinable ends the program.
  ApprovalDecision d = gate.Wait(ctx, kProposed, [&] { stopper = std::thread(cancel); });
  stopper.join();
  EXPECT_EQ(d.kind, ApprovalDecision::kCancelled);
  EXPECT_TRUE(d.approved.empty());
  EXPECT_FALSE(gate.Answer({})) << "nothing waits after a stop";
}

// A command's wait takes only an answer about a command, and an assignment
// wait only one about assignments.
TEST(ApprovalGateTest, CommandAnswers) {
  // Builds an answer about a command. The subject has to be set, since the answers built elsewhere
  // without it count as answers about assignments.
  auto command = [](bool reject, std::string comment, bool runAll) {
    ApprovalAnswer a;
    a.subject = ApprovalAnswer::kCommand;
    a.reject = reject;
    a.comment = std::move(comment);
    a.runAll = runAll;
    return a;
  };
  struct Case {
    const char* name;
    ApprovalAnswer answer;
    CommandDecision::Kind kind;
    std::string reason;
  } cases[] = {
      {"run", command(false, "", false), CommandDecision::kRun, ""},
      {"run all", command(false, "", true), CommandDecision::kRunAll, ""},
      {"refused with its reason, trimmed", command(true, " 别联网 ", false),
       CommandDecision::kRefused, "别联网"},
      {"refusal wins over run all", command(true, "", true), CommandDecision::kRefused, ""},
  };
  for (const auto& c : cases) {
    ApprovalGate gate;
    Status wrong, st;
    CommandDecision d = gate.WaitCommand(Context(), [&] {
      // The answer of the wrong kind is refused and must leave the wait open, because the right
      // answer after it still has to be taken and decide the outcome.
      wrong = gate.Answer({false, "", {{"alice", "调研"}}});  // about assignments
      st = gate.Answer(c.answer);
    });
    EXPECT_FALSE(wrong) << c.name;
    EXPECT_TRUE(st) << c.name;
    EXPECT_EQ(d.kind, c.kind) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
  }
  ApprovalGate gate;
  Status st;
  (void)gate.Wait(Context(), kProposed, [&] {
    st = gate.Answer(command(false, "", false));
    // The refused command answer leaves the wait running. Without this fitting answer Wait would
    // not return, as its context is never cancelled.
    EXPECT_TRUE(gate.Answer({true, "x", {}}));
  });
  EXPECT_FALSE(st) << "a command answer does not end an assignment wait";
}

}  // namespace
}  // namespace orv::room
