/*
 * Records spans for a request, reads them back from the store and checks how they nest, then
 * checks their export as OTLP JSON. A span takes its parent from the current context of its
 * thread; another thread joins the tree by adopting a copied context. Spans are scoped objects, so
 * the blocks in the tests decide when each one ends.
 */
#include "trace/span.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "store/store.h"
#include "support/test_support.h"
#include "trace/otlp.h"

namespace orv::trace {
namespace {

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::New((dir.path() / "t.db").string());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    st = *s;
  }
  // Keyed by name, so names within one group must differ; a repeated name would replace the
  // earlier span.
  std::map<std::string, store::Span> byName(int64_t group) {
    auto spans = st->GetSpans("r", group);
    EXPECT_TRUE(spans.has_value());
    std::map<std::string, store::Span> out;
    for (auto& s : *spans) out[s.Name] = s;
    return out;
  }
  test::ScratchDir dir;
  std::shared_ptr<store::Store> st;
};

TEST_F(TraceTest, SpansNestPerThreadAndAcrossAdoptedThreads) {
  Context late;
  {
    // A start 5 ms in the past stands for time spent waiting, which is stored as a "queued" span
    // under the root.
    Request req(st, "r", 7, "用户", NowMs() - 5);
    {
      Span it("iteration", "1", "boss");
      {
        Span model("model", "chat", "boss");
        model.Set("prompt_tokens", 10);
        model.Set("completion_tokens", 4);
        model.SetMessage(42);
      }
      // Copied while the iteration is open, so the other thread's spans hang below the iteration.
      Context ctx = Current();
      std::thread t([ctx] {
        Adopt adopt(ctx);
        Span member("member", "alice", "alice");
        Span tool("tool", "search", "alice");
        tool.Fail("exit 1");
      });
      t.join();
      // Kept beyond the request to test a late span.
      late = Current();
    }
    req.SetStatus("stopped");
  }
  // A span that ends after its request is stored on its own.
  {
    Adopt adopt(late);
    Span mem("memory", "update", "boss");
  }
  auto spans = byName(7);
  // The request, its queued span, "1", "chat", "alice", "search" and the late "update".
  ASSERT_EQ(spans.size(), 7u);
  const auto& root = spans["request"];
  EXPECT_EQ(spans["queued"].ParentID, root.ID);
  EXPECT_EQ(spans["queued"].StartMs, root.StartMs);
  EXPECT_EQ(root.ParentID, 0);
  EXPECT_EQ(root.Status, "stopped");
  // The root sums the model span's tokens: 10 + 4 = 14.
  EXPECT_NE(root.Attrs.find("\"total_tokens\":14"), std::string::npos) << root.Attrs;
  EXPECT_NE(root.Attrs.find("\"queued_ms\":"), std::string::npos) << root.Attrs;
  EXPECT_EQ(spans["1"].ParentID, root.ID);
  EXPECT_EQ(spans["chat"].ParentID, spans["1"].ID);
  EXPECT_EQ(spans["chat"].MessageID, 42);
  EXPECT_EQ(spans["alice"].ParentID, spans["1"].ID);
  EXPECT_EQ(spans["search"].ParentID, spans["alice"].ID);
  EXPECT_EQ(spans["search"].Status, "failed");
  EXPECT_EQ(spans["search"].Error, "exit 1");
  EXPECT_EQ(spans["update"].ParentID, spans["1"].ID);
  for (const auto& [name, s] : spans) EXPECT_LE(s.StartMs, s.EndMs) << name;
  // Other requests and rooms are apart; the room's deletion takes them.
  EXPECT_TRUE(st->GetSpans("r", 8)->empty());
  ASSERT_TRUE(st->DeleteRoomRows("r").has_value());
  EXPECT_TRUE(st->GetSpans("r", 7)->empty());
}

TEST_F(TraceTest, NothingIsRecordedOutsideARequest) {
  Span s("tool", "x");
  EXPECT_FALSE(s.active());
  {
    // Without a store, or with group 0 below, a request records nothing and its spans stay
    // inactive.
    Request none(nullptr, "r", 1, "u", 0);
    Span t("tool", "y");
    EXPECT_FALSE(t.active());
  }
  {
    Request none(st, "r", 0, "u", 0);
    Span t("tool", "y");
    EXPECT_FALSE(t.active());
  }
}

TEST(Otlp, BatchCarriesServiceTreeAndStatus) {
  auto span = [](int64_t id, int64_t parent, std::string kind, std::string name, int64_t start,
                 int64_t end, std::string status, std::string error, std::string attrs) {
    store::Span s;
    s.ID = id;
    s.RoomID = "r";
    s.GroupID = 3;
    s.ParentID = parent;
    s.Kind = std::move(kind);
    s.Name = std::move(name);
    s.StartMs = start;
    s.EndMs = end;
    s.Status = std::move(status);
    s.Error = std::move(error);
    s.Attrs = std::move(attrs);
    return s;
  };
  store::Span root = span(1, 0, "request", "request", 1000, 3000, "ok", "", "{\"total_tokens\":9}");
  store::Span tool = span(2, 1, "tool", "grep", 1500, 1600, "failed", "exit 2", "");
  auto j = Json::parse(OtlpJson({root, tool}));
  const auto& rs = j["resourceSpans"][0];
  EXPECT_EQ(rs["resource"]["attributes"][0]["key"], "service.name");
  EXPECT_EQ(rs["resource"]["attributes"][0]["value"]["stringValue"], "orvanta");
  const auto& spans = rs["scopeSpans"][0]["spans"];
  ASSERT_EQ(spans.size(), 2u);
  // A trace id is 16 bytes, written as 32 hex digits.
  EXPECT_EQ(spans[0]["traceId"].get<std::string>().size(), 32u);
  EXPECT_EQ(spans[0]["traceId"], spans[1]["traceId"]);
  EXPECT_EQ(spans[1]["parentSpanId"], spans[0]["spanId"]);
  EXPECT_FALSE(spans[0].contains("parentSpanId"));
  // 1000 ms is 1000000000 ns, sent as a string because OTLP JSON writes 64-bit integers that way.
  EXPECT_EQ(spans[0]["startTimeUnixNano"], "1000000000");
  // OTLP uses code 2 for an error and 1 for ok.
  EXPECT_EQ(spans[1]["status"]["code"], 2);
  EXPECT_EQ(spans[1]["status"]["message"], "failed: exit 2");
  EXPECT_EQ(spans[0]["status"]["code"], 1);
}

}  // namespace
}  // namespace orv::trace
