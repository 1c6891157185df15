// The room's bookkeeping: daily history files, the task list and the
// agents' memory updates.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "room/room.h"
#include "room/utils.h"
#include "trace/span.h"

namespace orv::room {
namespace {

constexpr size_t kMinTaskChars = 10;          // shorter tasks leave no memory
constexpr size_t kTitleChars = 50;            // characters of the task in an entry's heading
constexpr size_t kResultChars = 500;          // characters of a member's result in its prompt
// Compared with the size after an append: a file of exactly 20480 bytes is left alone, one of
// 20481 is condensed.
constexpr uintmax_t kMonthFileLimit = 20480;  // bytes of the master's month before condensing
constexpr std::string_view kSkip = "SKIP";
constexpr std::string_view kMemberSystem = "你是一个团队成员，总结工作经验。";

// localtime_r fills a struct of the caller's own, so parallel callers don't share the static
// buffer of std::localtime.
std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// strftime yields 0 when the text doesn't fit in buf, which gives an empty string; the formats
// used here need at most 10 characters.
std::string formatTime(std::time_t t, const char* fmt) {
  std::tm tm = localTime(t);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

// "\n## YYYY-MM-DD — <title>\n\n<summary>\n": the title is the task cut to
// 50 characters.
std::string memoryEntry(std::time_t now, std::string_view task, std::string_view summary) {
  std::string e = "\n## ";
  e.append(formatTime(now, "%Y-%m-%d")).append(" \u2014 ");
  e.append(TruncateChars(task, kTitleChars));
  e.append("\n\n").append(summary).append("\n");
  return e;
}

// Appends an entry to the agent's memory file of the month of `now`, under
// the agent's memory lock so that overlapping updates all land. Returns the
// file's size afterwards (0 when it cannot be read).
uintmax_t appendMemory(agent::Agent& a, std::time_t now, std::string_view task,
                       std::string_view summary) {
  std::string file = agent::MonthFileName(std::chrono::system_clock::from_time_t(now));
  std::filesystem::path path = a.dir() / "memory" / file;
  std::string entry = memoryEntry(now, task, summary);

  // The read belongs inside the lock as well, because SaveMemory is handed old text and entry
  // together: two updates that both read three entries would each save four, and one would be
  // lost.
  MutexLock lock(agent::MemoryLockFor(a.dir()));
  std::string existing = ReadFile(path).value_or("");
  if (auto saved = a.SaveMemory(file, existing + entry); !saved)
    Logf("[memory] %s 的记忆写入失败: %s", a.name().c_str(), saved.error().message().c_str());
  std::error_code ec;
  uintmax_t size = std::filesystem::file_size(path, ec);
  // 0 lies below kMonthFileLimit, so a size that can't be read never starts a condensing.
  return ec ? 0 : size;
}

}  // namespace

void Room::AppendHistory(std::string_view role, std::string_view agentName,
                         std::string_view content) {
  WriteScope open{*this};
  if (!open) return;
  // One clock reading serves both the file name and the entry's time, so an entry stamped 23:59:59
  // can't land in the next day's file.
  std::time_t t = now();
  std::filesystem::path dir = dir_ / "history";
  if (auto made = MakeDirs(dir); !made) {
    Logf("[room %s] 历史记录写入失败: %s", config_.Name.c_str(), made.error().message().c_str());
    return;
  }
  std::filesystem::path path = dir / (formatTime(t, "%Y-%m-%d") + ".md");

  std::string entry = "\n**[";
  entry.append(formatTime(t, "%H:%M:%S")).append("] ").append(agentName).append("** (");
  entry.append(role).append(")\n\n").append(content).append("\n");

  auto opened = OpenData(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!opened) {
    Logf("[room %s] 历史记录写入失败: %s", config_.Name.c_str(), opened.error().message().c_str());
    return;
  }
  const int fd = *opened;
  // One write per entry: with O_APPEND, entries of parallel callers never
  // mix. A write cut short (a full disk) is taken back, so the file never
  // keeps half an entry; a failed write is logged.
  ssize_t n;
  // On EINTR nothing has been written yet, so trying again can't duplicate the entry.
  do {
    n = ::write(fd, entry.data(), entry.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(entry.size())) {
    // A short write sets no errno, so a full disk is reported in its place.
    int err = n < 0 ? errno : ENOSPC;
    if (n > 0) {
      // The offset now stands just past the bytes this call wrote. If 80 of 200 bytes were
      // appended to a file of 1000, end is 1080 and the file is cut back to 1000.
      off_t end = ::lseek(fd, 0, SEEK_CUR);
      if (end >= n) (void)::ftruncate(fd, end - n);
    }
    Logf("[room %s] history entry not written (%zu bytes): %s", config_.Name.c_str(), entry.size(),
         std::strerror(err));
  }
  ::close(fd);
}

// Rebuilds the whole list from the messages passed in, in their order, instead of adding to the
// old file. An assignment repeated in a later message is listed again, and with no assignments
// only the heading remains.
void Room::updateTasks(const std::vector<llm::ChatMessage>& msgs) {
  if (closed()) return;
  std::string text = "# Tasks\n\n";
  for (const auto& m : msgs) {
    if (m.role != "assistant") continue;
    for (const auto& [name, task] : parseAssignments(m.content)) {
      text.append("- [ ] [").append(name).append("] ").append(task).append("\n");
    }
  }
  {
    // This block ends the scope before emit, which may need a WriteScope of its own to store the
    // event; taking the shared lock twice on one thread could hang once Close is waiting for it
    // exclusively.
    WriteScope open{*this};
    if (!open) return;
    if (auto w = WriteFile(dir_ / "tasks.md", text); !w)
      Logf("[room %s] tasks.md 写入失败: %s", config_.Name.c_str(), w.error().message().c_str());
  }

  // Sent even when the file could not be written, so the browsers still get the current list.
  Event e;
  e.Type = event::kTasksUpdate;
  e.Content = std::move(text);
  emit(std::move(e));
}

// Asks the master's model to sum up the task on top of its full conversation and appends the
// answer to the month's file. msgs is a copy, so the request added here stays out of the
// conversation itself.
void Room::updateMasterMemory(const Context& ctx, std::string task,
                              std::vector<llm::ChatMessage> msgs) {
  if (!master_) return;
  if (CountChars(Trim(task)) < kMinTaskChars) {
    Logf("[memory] 跳过短任务记忆: %s", Quote(task).c_str());
    return;
  }
  msgs.push_back(
      llm::NewMsg("user", "基于这个任务: " + Quote(task) +
                              "\n总结核心经验（最多3条 bullet points）。\n"
                              "如果这个任务没有值得记忆的经验（如简单问候、闲聊），只输出 SKIP。"));
  trace::Span span("memory", "update", master_->name());
  auto reply = calls_->Chat(ctx, *master_, master_->name(), msgs, nullptr,
                            "master memory update error", ModelCalls::Spend::kBackground);
  if (!reply || reply->empty()) return;
  // Only a reply that is SKIP and nothing else, apart from surrounding whitespace, is dropped; one
  // that merely begins with the word is stored.
  if (Trim(*reply) == kSkip) {
    Logf("[memory] LLM 判断跳过记忆: %s", Quote(task).c_str());
    return;
  }

  // Read after the model has answered, so a slow reply is dated by its arrival.
  std::time_t t = now();
  uintmax_t size = appendMemory(*master_, t, task, *reply);
  if (size > kMonthFileLimit) {
    std::string file = agent::MonthFileName(std::chrono::system_clock::from_time_t(t));
    Logf("[memory] 当月文件 %s 超过 20KB，触发压缩", file.c_str());
    // Queued as a job of its own with the line's context. If the line refuses it, nothing is lost:
    // the file stays over the limit, and the next stored update asks again.
    runInBackground([this](const Context& bctx) {
      trace::Span condense("condense", "memory", master_->name());
      if (auto st = master_->CompressMemory(bctx, summariser(*master_)); !st)
        Logf("[memory] %s 的记忆压缩失败: %s", master_->name().c_str(),
             st.error().message().c_str());
    });
  }
}

// Unlike the master's update, this sends no conversation, just the task and the first 500
// characters of the result, which bounds the prompt however long the result is.
void Room::updateMemberMemory(const Context& ctx, std::shared_ptr<agent::Agent> member,
                              std::string task, std::string result) {
  if (!member) return;
  if (CountChars(Trim(task)) < kMinTaskChars) return;
  std::vector<llm::ChatMessage> msgs = {
      llm::NewMsg("system", std::string(kMemberSystem)),
      llm::NewMsg("user", "基于这个任务和结果:\n任务: " + Quote(task) +
                              "\n结果: " + std::string(TruncateChars(result, kResultChars)) +
                              "\n\n总结1-2条关键经验。如果没有值得记忆的，只输出 SKIP。"),
  };
  trace::Span span("memory", "update", memberName(*member));
  auto reply = calls_->Chat(ctx, *member, memberName(*member), msgs, nullptr,
                            "member memory update error", ModelCalls::Spend::kBackground);
  if (!reply || reply->empty() || Trim(*reply) == kSkip) return;

  appendMemory(*member, now(), task, *reply);  // its size matters only to the master's check
  Logf("[memory] 成员 %s 记忆已更新", member->name().c_str());
}

// Matches by address, not by name, since the key in members_ may differ from the agent's own name;
// an agent that isn't a member, such as the master, falls back to its own.
std::string Room::memberName(const agent::Agent& a) const {
  for (const auto& [name, member] : members_)
    if (member.get() == &a) return name;
  return a.name();
}

// The returned function keeps a reference to the agent and the room pointer, so both must outlive
// it; the name is copied.
agent::Agent::SummaryFunc Room::summariser(const agent::Agent& a) {
  std::string name = &a == master_.get() ? a.name() : memberName(a);
  return [this, &a, name](const Context& ctx, const std::vector<llm::ChatMessage>& msgs) {
    return calls_->Chat(ctx, a, name, msgs, nullptr, "memory condensing error",
                        ModelCalls::Spend::kBackground);
  };
}

// Works through the agents one after another on the calling thread; a failure is logged and the
// next agent still gets its turn.
void Room::compressAllMemory(const Context& ctx) {
  if (master_) {
    if (auto st = master_->CompressMemory(ctx, summariser(*master_)); !st) {
      Logf("[memory] master 压缩失败: %s", st.error().message().c_str());
    }
  }
  for (const auto& [name, member] : members_) {
    if (auto st = member->CompressMemory(ctx, summariser(*member)); !st) {
      Logf("[memory] 成员 %s 压缩失败: %s", name.c_str(), st.error().message().c_str());
    }
  }
  Logf("[memory] 全部 agent 记忆压缩完成");
}

}  // namespace orv::room
