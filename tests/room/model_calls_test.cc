// The room's model call path: a cut-off reply's notice waits until the
// caller has stored the reply, a reasoning-only reply fails, and the
// reasoning reaches the clients apart from the answer.
#include "room/model_calls.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orv::room {
namespace {

struct Fixture {
  test::ScratchDir dir;
  std::shared_ptr<agent::Agent> agent;
  std::vector<Event> events;
  std::vector<std::string> failures;
  std::unique_ptr<ModelCalls> calls;

  explicit Fixture(llm::StreamResult reply) {
    dir.Write("a/AGENT.md", "---\nname: a\ndescription: d\n---\n你是 a。\n");
    agent = *agent::Agent::Load(dir.path() / "a");
    agent->SetStreamForTesting(
        [reply](const Context&, const std::vector<llm::ChatMessage>&,
                const std::vector<llm::ToolDefinition>&,
                const llm::TokenCallback& onToken) -> Result<llm::StreamResult> {
          if (onToken && !reply.content.empty()) onToken(reply.content);
          return reply;
        });
    calls = std::make_unique<ModelCalls>(
        "r", nullptr,
        [this](std::string_view, std::string_view, const Error& e) {
          failures.push_back(e.message());
        },
        [this](Event e) { events.push_back(std::move(e)); });
  }
  Result<llm::StreamResult> Call(ModelCalls::Spend spend = ModelCalls::Spend::kRequest) {
    return calls->Call(Context::Background(), *agent, "a", {llm::NewMsg("user", "x")}, {}, nullptr,
                       "chat error", spend);
  }
  std::vector<std::string> Notices() const {
    std::vector<std::string> out;
    for (const Event& e : events)
      if (e.Type == event::kAgentMessage && e.Role == "error") out.push_back(e.Content);
    return out;
  }
};

TEST(ModelCallsTest, CutOffNoticeWaitsForTheCaller) {
  llm::StreamResult cut;
  cut.content = "半句";
  cut.interrupted = "connection reset";
  Fixture f(cut);
  auto r = f.Call();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->content, "半句");
  EXPECT_TRUE(f.Notices().empty());  // the caller stores the reply first
  f.calls->noticeCutOff("a");
  EXPECT_EQ(f.Notices(), std::vector<std::string>{"a 的回复中断: connection reset"});
  f.calls->noticeCutOff("a");  // once
  EXPECT_EQ(f.Notices().size(), 1u);

  // A notice nobody sent goes out before the agent's next call.
  (void)f.Call();
  (void)f.Call();
  EXPECT_EQ(f.Notices().size(), 2u);
  // Background work is never announced.
  Fixture quiet(cut);
  (void)quiet.Call(ModelCalls::Spend::kBackground);
  quiet.calls->noticeCutOff("a");
  EXPECT_TRUE(quiet.Notices().empty());
}

// A call the user stopped after text arrived: its text so far waits for
// the room (display only) and the call fails as cancelled. A shutdown keeps
// it as a cut-off reply instead; background work and a stop before any text
// leave nothing.
TEST(ModelCallsTest, StoppedReplyKeepsItsTextForDisplay) {
  struct Case {
    const char* name;
    std::string sofar;
    ModelCalls::Spend spend;
    bool shutdown;
    std::vector<std::pair<std::string, std::string>> stopped;
  } cases[] = {
      {"stopped mid-reply",
       "已经写了半句",
       ModelCalls::Spend::kRequest,
       false,
       {{"a", "已经写了半句"}}},
      {"stopped before any text", "", ModelCalls::Spend::kRequest, false, {}},
      {"blank text so far", " \n", ModelCalls::Spend::kRequest, false, {}},
      {"background work", "半句", ModelCalls::Spend::kBackground, false, {}},
      {"a shutdown cuts it off instead", "半句", ModelCalls::Spend::kRequest, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(llm::StreamResult{});
    const std::string sofar = c.sofar;
    ModelCalls* calls = f.calls.get();
    const bool shutdown = c.shutdown;
    f.agent->SetStreamForTesting(
        [sofar, calls, shutdown](const Context&, const std::vector<llm::ChatMessage>&,
                                 const std::vector<llm::ToolDefinition>&,
                                 const llm::TokenCallback& onToken) -> Result<llm::StreamResult> {
          if (onToken && !sofar.empty()) onToken(sofar);
          if (shutdown) calls->Shutdown();
          return std::unexpected(Context::CancelledError());
        });
    auto r = f.calls->Call(
        Context::Background(), *f.agent, "a", {llm::NewMsg("user", "x")}, {},
        [](std::string_view) {}, "chat error", c.spend);
    EXPECT_EQ(r.has_value(), c.shutdown);
    EXPECT_EQ(f.calls->takeStopped(), c.stopped);
    EXPECT_TRUE(f.calls->takeStopped().empty());  // taken once
  }
}

TEST(ModelCallsTest, ReasoningOnlyReplyFails) {
  llm::StreamResult thought;
  thought.reasoning = "想了想";
  Fixture f(thought);
  auto r = f.Call();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "模型只返回了思考过程，没有给出回答");
  EXPECT_EQ(f.failures, std::vector<std::string>{"模型只返回了思考过程，没有给出回答"});

  llm::StreamResult both = thought;
  both.content = "答";
  Fixture g(both);
  auto ok = g.Call();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->content, "答");
  EXPECT_TRUE(g.failures.empty());
}

}  // namespace
}  // namespace orv::room
