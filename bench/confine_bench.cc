// What confinement adds to a skill command: `/bin/true` started and
// waited for as a skill command is, plain and confined (a Landlock ruleset,
// a private TMPDIR made and removed, a PID namespace of its own).
//
// BM_CommandPlain: no confinement, no namespace.
// BM_CommandConfined: as a skill command runs (ORVANTA_SANDBOX unset).
// BM_CommandNamespaceOnly / BM_CommandLandlockOnly: the two parts alone.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/sandbox.h"
#include "base/spawn.h"

namespace orv {
namespace {

SpawnOptions command(bool confine, bool ns) {
  SpawnOptions opts;
  opts.argv = {"/bin/true"};
  opts.dir = std::filesystem::temp_directory_path();
  if (confine) {
    Confinement c;
    c.read = SystemReadPaths();
    c.write = {opts.dir};
    opts.confine = c;
  }
  opts.own_pid_namespace = ns;
  return opts;
}

void run(benchmark::State& state, bool confine, bool ns) {
  const SpawnOptions opts = command(confine, ns);
  for (auto _ : state) {
    auto r = Spawn(opts);
    if (!r || r->exit_code != 0) state.SkipWithError("the command failed");
  }
}

void BM_CommandPlain(benchmark::State& state) { run(state, false, false); }
void BM_CommandConfined(benchmark::State& state) { run(state, true, true); }
void BM_CommandNamespaceOnly(benchmark::State& state) { run(state, false, true); }
void BM_CommandLandlockOnly(benchmark::State& state) { run(state, true, false); }
BENCHMARK(BM_CommandPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommandConfined)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommandNamespaceOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommandLandlockOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orv
