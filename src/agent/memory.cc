// The agent's memory folder: core.md with the condensed lessons of past
// months, one YYYY-MM.md file per month, and archive/ for condensed months.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/safe_name.h"
#include "base/text.h"

namespace orv::agent {
namespace {

constexpr size_t kMemoryLimit = 4000;         // characters in the prompt
constexpr size_t kCompressInputLimit = 2000;  // characters sent per month
constexpr std::string_view kMemoryCut = "\n...(记忆已截断)";
constexpr std::string_view kCoreFile = "core.md";
constexpr std::string_view kCoreHeading = "# 核心经验\n";
constexpr std::string_view kCompressSystem = "你是一个记忆压缩助手。将详细记录压缩为核心经验。";
constexpr std::string_view kCompressUser =
    "将以下记忆压缩为 3-5 条最核心的经验教训，每条一行 bullet point，只保留最有价值的内容：\n\n";

// A finished month's file: "YYYY-MM.md" by shape (ten characters, "-" as
// the fifth); the digits are not checked.
bool isMonthFile(const std::string& name, const std::string& current) {
  if (!name.ends_with(".md") || name == kCoreFile || name == current) return false;
  if (CountChars(name) != 10) return false;
  std::string_view head = TruncateChars(name, 5);
  return head.ends_with('-') && CountChars(head) == 5;
}

}  // namespace

std::string Agent::Memory() const {
  std::filesystem::path dir = memoryDir();
  if (!Exists(dir)) return "";
  std::string out;
  if (auto core = ReadFile(dir / std::string(kCoreFile))) out.append(*core).append("\n");
  if (auto month = ReadFile(dir / currentMonthFile())) out.append(*month).append("\n");
  if (CountChars(out) > kMemoryLimit) {
    std::string cut(TruncateChars(out, kMemoryLimit));
    cut.append(kMemoryCut);
    return cut;
  }
  return out;
}

Status Agent::SaveMemory(std::string_view filename, std::string_view content) const {
  if (!IsSafeName(filename)) {
    return Fail("invalid memory file name " + std::string(filename), ErrorCode::kInvalid);
  }
  std::filesystem::path dir = memoryDir();
  ORV_TRY(MakeDirs(dir));
  return WriteFile(dir / std::string(filename), content);
}

Status Agent::CompressMemory(const Context& ctx, const SummaryFunc& summarise) {
  // Two runs for one agent directory never overlap, whichever Agent object
  // (room) starts them; the second finds the months already archived.
  CondenseTurn turn(dir_);

  std::filesystem::path dir = memoryDir();
  std::vector<DirEntry> entries = ORV_TRY(ListDir(dir));
  std::string current = currentMonthFile();
  std::vector<std::string> months;
  for (const DirEntry& e : entries) {
    if (isMonthFile(e.name, current)) months.push_back(e.name);
  }
  if (months.empty()) return {};

  std::filesystem::path archive = dir / "archive";
  // A folder that cannot be made (or is a link) takes nothing.
  ORV_TRY(MakeDirs(archive));

  for (const std::string& name : months) {
    auto text = ReadFile(dir / name);
    if (!text || text->empty()) continue;

    std::string prompt(kCompressUser);
    prompt.append(TruncateChars(*text, kCompressInputLimit));
    std::vector<llm::ChatMessage> msgs = {
        llm::NewMsg("system", std::string(kCompressSystem)),
        llm::NewMsg("user", std::move(prompt)),
    };
    auto summary = summarise ? summarise(ctx, msgs) : Chat(ctx, msgs, nullptr);
    // A failed or empty answer leaves the month in place for the next run.
    if (!summary || summary->empty()) continue;

    std::filesystem::path core_path = dir / std::string(kCoreFile);
    std::string core = ReadFile(core_path).value_or("");
    if (core.empty()) core = kCoreHeading;
    std::string month = name.substr(0, name.size() - 3);
    core.append("\n## ").append(month).append(" 经验摘要\n\n").append(*summary).append("\n");
    // A summary that is not kept leaves the month in place for the next run.
    if (auto w = WriteFile(core_path, core); !w) {
      Logf("[memory] %s 写入失败: %s", core_path.c_str(), w.error().message().c_str());
      continue;
    }
    // rename(2) replaces a file of the same name in the archive.
    if (std::rename((dir / name).c_str(), (archive / name).c_str()) != 0)
      Logf("[memory] %s 归档失败: %s", name.c_str(), std::strerror(errno));
  }
  return {};
}

}  // namespace orv::agent
