// Skill tool calls: a bash command run in the room directory.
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
#include "base/spawn.h"
#include "base/text.h"
#include "room/room.h"
#include "trace/span.h"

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

}  // namespace

std::string Room::executeToolCall(const Context& ctx, const llm::ToolCall& call, ToolRun* run) {
  ToolRun ignored;
  ToolRun& info = run ? *run : ignored;
  auto refuse = [&info](std::string why) {
    info.failed = true;
    info.error = why;
    return "参数解析错误: " + why;
  };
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

  std::filesystem::path root = "skills";
  if (std::string skillDir = skill::SkillPathByToolName(skillMeta_, call.function.name);
      !skillDir.empty()) {
    root = std::filesystem::path(skillDir).parent_path();
  }
  std::error_code ec;
  if (auto abs = std::filesystem::absolute(root, ec); !ec) root = abs;

  Logf("[tool] 执行: %s, 命令: %s", call.function.name.c_str(), command.c_str());

  const int timeoutS = toolTimeoutSeconds();
  SpawnOptions opts;
  opts.argv = {"bash", "-c", command};
  opts.dir = dir_;
  opts.extra_env = {"SKILLS_ROOT=" + root.string()};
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
