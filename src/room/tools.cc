// Skill tool calls: a bash command run in the room directory.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/log.h"
#include "base/sandbox.h"
#include "base/spawn.h"
#include "base/text.h"
#include "llm/providers.h"
#include "room/room.h"
#include "room/utils.h"
#include "trace/span.h"

extern char** environ;

namespace orv::room {

namespace {

constexpr int kDefaultToolTimeoutS = 300;
// Bytes of a tool result handed back to the model.
constexpr size_t kMaxToolResultBytes = 10000;
// Bytes of command output kept at all; a runaway command cannot grow the
// server beyond this.
constexpr size_t kToolOutputLimit = 1 << 20;

// ORVANTA_TOOL_TIMEOUT_S as a positive number of seconds, read once; anything
// else gives the default.
int envToolTimeoutS() {
  static const int seconds = [] {
    const char* v = std::getenv("ORVANTA_TOOL_TIMEOUT_S");
    if (!v || !*v) return kDefaultToolTimeoutS;
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(v, &end, 10);
    if (errno != 0 || *end != '\0' || n <= 0 || n > std::numeric_limits<int>::max())
      return kDefaultToolTimeoutS;
    return static_cast<int>(n);
  }();
  return seconds;
}

// The server's environment without any variable that holds a model key
// (or the server's access token).
std::vector<std::string> commandEnvironment() {
  std::vector<std::string> hidden = llm::KeyVariables();
  hidden.push_back("ORVANTA_TOKEN");
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    std::string_view name = kv.substr(0, kv.find('='));
    if (std::find(hidden.begin(), hidden.end(), name) != hidden.end()) continue;
    env.emplace_back(kv);
  }
  return env;
}

}  // namespace

std::string Room::executeToolCall(const Context& ctx, const llm::ToolCall& call, ToolRun* run) {
  ToolRun ignored;
  ToolRun& info = run ? *run : ignored;
  auto refuse = [&info](std::string why) {
    info.failed = true;
    info.error = why;
    return "参数解析错误: " + why;
  };
  // A name that is no skill's tool runs nothing.
  const std::string skillDir = skill::SkillPathByToolName(skillMeta_, call.function.name);
  if (skillDir.empty()) {
    info.failed = true;
    info.error = unknownToolResult(call.function.name);
    return info.error;
  }
  std::string command;
  {
    auto args = ParseJson(call.function.arguments);
    if (!args) return refuse(args.error().message());
    if (!args->is_object()) return refuse("arguments are not a JSON object");
    auto it = args->find("command");
    if (it != args->end() && !it->is_null()) {
      if (!it->is_string()) return refuse("command is not a string");
      command = it->get<std::string>();
    }
  }
  info.command = command;

  std::filesystem::path root = std::filesystem::path(skillDir).parent_path();
  std::error_code ec;
  if (auto abs = std::filesystem::absolute(root, ec); !ec) root = abs;

  Logf("[tool] 执行: %s, 命令: %s", call.function.name.c_str(), command.c_str());

  const int timeoutS = toolTimeoutSeconds();
  SpawnOptions opts;
  opts.argv = {"bash", "-c", command};
  opts.dir = dir_;
  opts.env = commandEnvironment();
  opts.extra_env = {"SKILLS_ROOT=" + root.string()};
  // The command reads the system and the skills, and writes only its room
  // directory (and a TMPDIR of its own); its descendants end with it.
  Confinement confine;
  confine.read = SystemReadPaths();
  confine.read.push_back(skillsDir_);
  confine.read.push_back(root);
  std::error_code dirEc;
  confine.write.push_back(std::filesystem::absolute(dir_, dirEc));
  confine.deny_tcp = Sandbox().mode == SandboxMode::kStrict;
  opts.confine = std::move(confine);
  opts.own_pid_namespace = true;
  opts.timeout = std::chrono::seconds(timeoutS);
  opts.ctx = &ctx;
  opts.output_limit = kToolOutputLimit;

  std::string result;
  auto child = Spawn(opts);
  if (child) trace::NoteExit(child->exit_code, child->term_signal, child->timed_out);
  info.failed = true;
  if (!child) {
    info.error = child.error().message();
    result = "命令执行错误: " + info.error + "\n输出:\n";
  } else if (child->timed_out) {
    info.error = Sprintf("命令超时（%d 秒）已终止", timeoutS);
    result = "命令执行错误: " + info.error + "\n输出:\n" + child->output;
  } else if (child->cancelled) {
    info.error = "已取消";
    result = "命令执行错误: 已取消\n输出:\n" + child->output;
  } else if (child->exit_code != 0 || child->term_signal != 0) {
    info.exitCode = child->exit_code;
    info.error = ExitText({child->exit_code, child->term_signal});
    result = "命令执行错误: " + info.error + "\n输出:\n" + child->output;
  } else {
    info.failed = false;
    result = std::move(child->output);
  }

  if (result.size() > kMaxToolResultBytes) {
    // Cut at the byte limit, backing up to the start of a character that the
    // limit would split.
    result.resize(CutBytes(result, kMaxToolResultBytes).size());
    result += "\n... (输出已截断)";
  }

  Logf("[tool] 结果 (%d 字符): %s", static_cast<int>(result.size()),
       std::string(TruncateChars(result, 200)).c_str());
  return result;
}

int Room::toolTimeoutSeconds() const {
  return toolTimeoutS_ > 0 ? toolTimeoutS_ : envToolTimeoutS();
}

}  // namespace orv::room
