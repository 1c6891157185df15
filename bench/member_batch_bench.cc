// Member batches run their members side by side: a batch of 8 members whose
// model answers after a fixed delay should take about as long as a batch of 1.
//
// BM_MemberBatch/N: one runMembersParallel of N members (manual time).
// BM_MemberBatchRatio: batches of 8 and of 1 in turn; the counter "ratio" is
//   the median time of 8 over the median time of 1 (at most 1.1 when members
//   overlap).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "room/member_runner.h"
#include "room/room.h"
#include "room/turn.h"

namespace orv {
namespace {

constexpr auto kModelDelay = std::chrono::milliseconds(100);
constexpr int kMaxMembers = 8;

// A room with kMaxMembers members whose scripted model sleeps, then answers
// with a short chat line.
class BenchRoom {
 public:
  BenchRoom() : dir_(std::move(TempDir::Create("orvanta-bench-").value())) {
    auto write = [this](const std::string& rel, const std::string& data) {
      (void)MakeDirs((dir_.path() / rel).parent_path());
      (void)WriteFile(dir_.path() / rel, data);
    };
    write("agents/boss/AGENT.md", "---\nname: boss\n---\n你是主管");
    std::string members;
    for (int i = 0; i < kMaxMembers; ++i) {
      std::string name = "m" + std::to_string(i);
      write("agents/" + name + "/AGENT.md", "---\nname: " + name + "\n---\n你是成员");
      members += (i ? ", " : "") + name;
    }
    write("rooms/r/room.md", "---\nname: r\nmaster: boss\nmembers: [" + members + "]\n---\n");
    room_ =
        room::Room::Open(dir_.path() / "rooms/r", {dir_.path() / "agents", dir_.path() / "skills",
                                                   nullptr, nullptr, [](const room::Event&) {}})
            .value();
    for (const auto& [name, agent] : room_->parts().members()) {
      agent->SetStreamForTesting([](const Context&, const std::vector<llm::ChatMessage>&,
                                    const std::vector<llm::ToolDefinition>&,
                                    const llm::TokenCallback&) -> Result<llm::StreamResult> {
        std::this_thread::sleep_for(kModelDelay);
        llm::StreamResult r;
        r.content = "完成";
        return r;
      });
    }
  }
  ~BenchRoom() { room_->waitBackgroundForTesting(); }

  // Seconds of one batch of n members.
  double RunBatch(int n) {
    room::Assignments a;
    for (int i = 0; i < n; ++i) a["m" + std::to_string(i)] = "任务";
    room::SharedBoard board;
    auto start = std::chrono::steady_clock::now();
    std::map<std::string, std::string> results;
    room_->RunTurnForTesting(0, [&](room::Turn& turn) {
      results = room::MemberRunner(room_->parts(), turn).Run(Context(), a, board, "");
    });
    auto elapsed = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(results);
    return std::chrono::duration<double>(elapsed).count();
  }

 private:
  TempDir dir_;
  std::shared_ptr<room::Room> room_;
};

void BM_MemberBatch(benchmark::State& state) {
  BenchRoom room;
  for (auto _ : state) state.SetIterationTime(room.RunBatch(static_cast<int>(state.range(0))));
  state.counters["members"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_MemberBatch)
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_MemberBatchRatio(benchmark::State& state) {
  BenchRoom room;
  std::vector<double> one, eight;
  for (auto _ : state) {
    one.push_back(room.RunBatch(1));
    eight.push_back(room.RunBatch(kMaxMembers));
  }
  // Medians: one slow iteration on a busy machine does not decide the ratio.
  state.counters["batch1_ms"] = Median(one) * 1000;
  state.counters["batch8_ms"] = Median(eight) * 1000;
  state.counters["ratio"] = Median(eight) / Median(one);
}
BENCHMARK(BM_MemberBatchRatio)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orv
