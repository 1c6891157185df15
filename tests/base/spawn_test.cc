#include "base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include "support/test_support.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// The whole script is one argument after -c, so its quotes, pipes and variables are handled by
// bash.
SpawnOptions bash(std::string script) {
  SpawnOptions o;
  o.argv = {"bash", "-c", std::move(script)};
  return o;
}

// No shell is involved: an element such as "a b" reaches the program as one argument.
SpawnOptions cmd(std::vector<std::string> argv) {
  SpawnOptions o;
  o.argv = std::move(argv);
  return o;
}

// False once the process is gone or only a zombie waiting to be reaped.
bool processRunning(pid_t pid) {
  // Signal 0 delivers nothing and only tests that the pid exists. A zombie still passes that test,
  // so its state is read from /proc as well. If the process vanishes between the two calls, the
  // read fails and it counts as gone.
  if (::kill(pid, 0) != 0) return false;
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return stat && stat->find(") Z ") == std::string::npos;
}

TEST(Spawn, OutputExitCodeAndEnvironment) {
  test::ScratchDir dir;
  struct Case {
    std::string name;
    SpawnOptions opts;
    std::string output;
    int exitCode;
  };
  // ${HOME:+home} prints "home" only if HOME is set and not empty, which shows that the current
  // environment is inherited without depending on its value.
  SpawnOptions env = bash("echo \"$ORV_A|$ORV_B|${HOME:+home}\"");
  // For a repeated name the last entry wins, so ORV_A is 2. Only the first "=" separates name and
  // value, so ORV_B is "x=y".
  env.extra_env = {"ORV_A=1", "ORV_B=x=y", "ORV_A=2"};
  SpawnOptions inDir = bash("pwd; cat");  // stdin is /dev/null: cat ends at once
  inDir.dir = dir.path();
  SpawnOptions override = bash("echo $HOME");
  override.extra_env = {"HOME=/elsewhere"};
  std::vector<Case> cases = {
      {"combined order", bash("echo a; echo b >&2; echo c"), "a\nb\nc\n", 0},
      {"exit code", bash("echo out; exit 3"), "out\n", 3},
      {"extra env", env, "2|x=y|home\n", 0},
      {"overrides current env", override, "/elsewhere\n", 0},
      {"working directory", inDir, dir.path().string() + "\n", 0},
      {"no shell", cmd({"printf", "%s-%s", "a b", "c"}), "a b-c", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Spawn(c.opts);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->output, c.output);
    EXPECT_EQ(r->exit_code, c.exitCode);
    EXPECT_FALSE(r->timed_out);
    EXPECT_FALSE(r->cancelled);
    EXPECT_EQ(r->term_signal, 0);
  }
}

// A failed chdir or exec happens before the program runs, yet it must reach the caller as an Error
// naming the step, the target and the system's reason, not as an exit code of the child.
TEST(Spawn, StartErrors) {
  test::ScratchDir dir;
  auto file = dir.Write("file.txt", "x");
  struct Case {
    std::string name;
    SpawnOptions opts;
    std::string message;
  };
  SpawnOptions missingDir = bash("true");
  missingDir.dir = dir.path() / "nope";
  SpawnOptions fileDir = bash("true");
  fileDir.dir = file;
  std::vector<Case> cases = {
      {"missing dir", missingDir,
       "chdir " + (dir.path() / "nope").string() + ": No such file or directory"},
      {"not a dir", fileDir, "chdir " + file.string() + ": Not a directory"},
      {"missing program", cmd({"orv-no-such-program"}),
       "exec \"orv-no-such-program\": No such file or directory"},
      {"empty argv", SpawnOptions{}, "spawn: empty command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Spawn(c.opts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// $$ is the pid of bash itself, so the shell dies from the signal. There is no exit code then, and
// -1 stands in its place.
TEST(Spawn, SignalledChild) {
  auto r = Spawn(bash("kill -TERM $$"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->term_signal, SIGTERM);
  EXPECT_EQ(r->exit_code, -1);
}

TEST(Spawn, TimeoutKillsGroup) {
  test::ScratchDir dir;
  auto pidFile = dir.path() / "pids";
  // The background sleeps keep the pipe open after bash itself is gone.
  SpawnOptions o =
      bash("sleep 10 & echo $! > " + pidFile.string() + "; sleep 10 & echo started; wait");
  // Long enough for bash to write the pid file and print "started", which the checks below rely
  // on, and far below the 10 s of the sleeps.
  o.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = Spawn(o);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->cancelled);
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_EQ(r->output, "started\n");
  EXPECT_LT(took, 3s);
  auto pidText = ReadFile(pidFile);
  ASSERT_TRUE(pidText.has_value());
  pid_t child = std::stoi(*pidText);
  // The grandchild died with the group.
  for (int i = 0; i < 100 && processRunning(child); ++i) std::this_thread::sleep_for(10ms);
  // The loop above polls for up to 100 times 10 ms, about a second, because a killed process can
  // stay visible for a moment after Spawn returns.
  EXPECT_FALSE(processRunning(child));
}

TEST(Spawn, CancelKillsChild) {
  auto [ctx, cancel] = Context::WithCancel();
  SpawnOptions o = bash("sleep 10");
  // Spawn gets a pointer, so ctx has to outlive both calls that use these options.
  o.ctx = &ctx;
  // The init capture gives the thread its own copy of the structured binding.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = Spawn(o);
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable would terminate the program.
  canceller.join();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_LT(took, 3s);

  // Already cancelled: the child is killed at once.
  auto again = Spawn(o);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->cancelled);
}

TEST(Spawn, OutputLimit) {
  // 100000 bytes are more than a Linux pipe holds by default. If reading stopped at the limit of
  // 10, tr would block and the script would never reach exit 4, so the excess has to be read and
  // dropped.
  SpawnOptions o = bash("head -c 100000 /dev/zero | tr '\\0' x; echo; echo done >&2; exit 4");
  o.output_limit = 10;
  auto r = Spawn(o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->output, std::string(10, 'x'));
  EXPECT_EQ(r->exit_code, 4);  // the writer was never blocked
}

// Output handed on while the child still runs: the child waits for a file
// that only the handler of its first line creates.
TEST(Spawn, OutputHandedOnAsItComes) {
  test::ScratchDir dir;
  const std::string flag = (dir.path() / "seen").string();
  SpawnOptions o = bash("echo one; while [ ! -e '" + flag + "' ]; do sleep 0.01; done; echo two");
  // If the first line were held back until the end, the child would loop forever; the timeout
  // turns that into a failed check instead of a hang.
  o.timeout = 10s;
  std::string got;
  // Output may arrive cut at any point, so the handler searches everything collected so far, not
  // the single piece. Writing the empty flag file again on a later piece changes nothing.
  o.on_output = [&](std::string_view piece) {
    got.append(piece);
    if (got.find("one\n") != std::string::npos) (void)WriteFile(flag, "");
  };
  auto res = Spawn(o);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_FALSE(res->timed_out) << "the first line was only handed on at the end";
  EXPECT_EQ(got, "one\ntwo\n");
  EXPECT_EQ(res->output, "") << "handed on, not kept";
  EXPECT_EQ(res->exit_code, 0);
}

TEST(Spawn, ParallelSpawnsConcurrent) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while threads run. bad is shared by reference, which
    // holds since all threads are joined before it goes away. Each thread expects its own number
    // back, so output mixed up between the 40 spawns would be counted.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto r = Spawn(bash("echo " + std::to_string(t)));
        if (!r || r->output != std::to_string(t) + "\n") ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// A descendant that left its group and ended comes to us to be reaped, and
// is reaped as it ends: no zombie of ours waits for the next start. The same
// for one killed in its group, as a skill command's background child is.
TEST(Spawn, EscapedDescendantsAreReaped) {
  test::ScratchDir dir;
  auto file = dir.path() / "pid";
  auto r = Spawn(bash("setsid sh -c 'sleep 0.2' & echo $! > " + file.string() +
                      "; sleep 30 >/dev/null 2>&1 & echo $! >> " + file.string() + "; kill -9 $!"));
  ASSERT_TRUE(r) << r.error().message();
  auto text = ReadFile(file);
  ASSERT_TRUE(text && !text->empty());
  std::istringstream pids(*text);
  pid_t away = 0, killed = 0;
  ASSERT_TRUE(pids >> away >> killed) << *text;
  auto gone = [](pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; };
  for (int i = 0; i < 300 && !(gone(away) && gone(killed)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(away)) << "still there (a zombie?): " << away;
  EXPECT_TRUE(gone(killed)) << "still there (a zombie?): " << killed;
}

// Only stdin, stdout and stderr reach a child, whichever way it starts: a
// descriptor the server left inheritable (like a listening socket opened
// without close-on-exec) is not among its open files.
TEST(Spawn, NoDescriptorButTheThreeReachesAChild) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  ASSERT_GE(leaked, 3);
  ASSERT_EQ(::dup2(leaked, 40), 40);
  // Shell builtins only: no pipeline whose own descriptors would show.
  const std::string script =
      "for i in {3..64}; do [ -e /proc/$$/fd/$i ] && printf '%s ' $i; done; echo end";
  auto r = Spawn(bash(script));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, "end\n");

  auto piped = StartPiped(bash(script));
  ASSERT_TRUE(piped) << piped.error().message();
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(piped->stdout_fd, buf, sizeof buf)) != 0;) {
    if (n > 0)
      out.append(buf, static_cast<size_t>(n));
    else if (errno == EAGAIN || errno == EINTR)
      std::this_thread::sleep_for(5ms);
    else
      break;
  }
  (void)WaitChildFor(piped->pid, 0ms);
  for (int fd : {piped->stdin_fd, piped->stdout_fd, piped->stderr_fd}) ::close(fd);
  EXPECT_EQ(out, "end\n");
  ::close(40);
  ::close(leaked);
}

// The parent-death signal follows the thread that forked: a child started
// from a thread that ends at once must live on.
TEST(Spawn, ChildOutlivesTheThreadThatStartedIt) {
  Result<PipedChild> child = Fail("not started");
  std::thread([&] { child = StartPiped(bash("sleep 30")); }).join();
  ASSERT_TRUE(child) << child.error().message();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(processRunning(child->pid));
  SignalGroup(child->pid, SIGKILL);
  (void)WaitChildFor(child->pid, 0ms);
  for (int fd : {child->stdin_fd, child->stdout_fd, child->stderr_fd}) ::close(fd);
}

// Shutdown ends every live child's group: at once for one that obeys
// SIGTERM, after the grace for one whose group ignores it, grandchildren
// included, and a descendant that left for a session of its own. Reaping
// stays with each child's owner.
TEST(Spawn, TerminateAllChildrenEndsEveryGroup) {
  test::ScratchDir dir;
  auto grandchild = dir.path() / "grandchild";
  auto escaped = dir.path() / "escaped";
  std::vector<PipedChild> kids;
  for (const std::string& script :
       {std::string("sleep 30"),
        "trap '' TERM; sleep 30 & echo $! > " + grandchild.string() + "; wait",
        // A descendant in a session of its own, out of every group we know.
        "setsid sleep 30 & echo $! > " + escaped.string() + "; wait"}) {
    auto c = StartPiped(bash(script));
    ASSERT_TRUE(c) << c.error().message();
    kids.push_back(*c);
  }
  auto pidIn = [](const fs::path& file) {
    for (int i = 0; i < 500; ++i) {
      auto text = ReadFile(file);
      if (text && text->ends_with("\n")) return std::stoi(*text);
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  };
  const pid_t grand = pidIn(grandchild), away = pidIn(escaped);
  ASSERT_GT(grand, 0);
  ASSERT_GT(away, 0);

  std::vector<std::thread> reapers;
  for (const auto& k : kids) reapers.emplace_back([pid = k.pid] { (void)WaitChildFor(pid, 0ms); });
  auto start = std::chrono::steady_clock::now();
  TerminateAllChildren(400ms);
  auto took = std::chrono::steady_clock::now() - start;
  for (auto& t : reapers) t.join();
  EXPECT_GE(took, 400ms);  // the second group ignored SIGTERM
  EXPECT_LT(took, 3s);
  for (const auto& k : kids) EXPECT_FALSE(processRunning(k.pid));
  for (int i = 0; i < 100 && processRunning(grand); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(processRunning(grand));
  EXPECT_NE(::kill(away, 0), 0) << "the escaped descendant was killed and reaped";
  EXPECT_TRUE(LiveChildren().empty());
  for (const auto& k : kids)
    for (int fd : {k.stdin_fd, k.stdout_fd, k.stderr_fd}) ::close(fd);
}

}  // namespace
}  // namespace orv
