// Member runs in parallel, their tool loop, output routing, the second round
// and the challenge round.
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "room/room.h"
#include "room/utils.h"

namespace orv::room {

namespace {

// Limit on the model calls that may use tools in one run. If the tenth still asks for tools,
// runToolLoop stops looping and asks once more without them.
constexpr int kMaxToolRounds = 10;

constexpr std::string_view kExtendEarlierDocument =
    "\n\n<important>"
    "你之前已经产出过文档。请在原文档基础上进行补充和修改，不要重新写一份全新的文档。"
    "保留原有内容中仍然有效的部分，合并新的调研结果。</important>";
// Takes the path, then the name without its suffix twice. For plan.md the target is "plan.md", the
// title in the text is 《plan》 and the reply is asked to open with "# plan".
constexpr const char* kFileOutputBlock =
    "\n\n<file_output target=\"%s\">\n你需要产出文件《%s》。工作完成后，最终回复只输出 Markdown "
    "正文（以 # %s 开头），不要包含交流内容。\n</file_output>";
constexpr std::string_view kFinalReplyRequest =
    "请根据以上所有工具调用结果，直接输出完整的任务回复。不要再调用任何工具。";
constexpr std::string_view kNoTextReply = "[任务执行完成，但未产生文本回复]";
// runChallengeRound searches the replies for the literal "CHALLENGE:", so the marker in this text
// and the one in that search must change together.
constexpr std::string_view kChallengeInstruction =
    "\n\n审阅 workspace 中的文档内容（而非看板摘要）。如果发现问题或需要质疑，请输出 "
    "CHALLENGE:你的具体意见。如果没有问题，输出 "
    "AGREE。注意：只评审你职责范围内的内容。禁止使用@提及任何人，禁止建议分配任务。";
constexpr std::string_view kChallengeRequest = "请审阅 workspace 中的文档并给出你的专业反馈。";

std::string withoutMdSuffix(std::string_view path) {
  if (path.ends_with(".md")) path.remove_suffix(3);
  return std::string(path);
}

std::string completionNotice(std::string_view doc) {
  return "《" + std::string(doc) + "》已完成，@master 请查阅。";
}

// The non-empty blocks joined with a blank line.
std::string joinBlocks(const std::vector<std::string>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    if (b.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += b;
  }
  return out;
}

// The default form of a dictionary in log lines: map[k1:v1 k2:v2].
std::string formatAssignments(const Assignments& a) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, task] : a) {
    if (!first) out += " ";
    first = false;
    out += name + ":" + task;
  }
  return out + "]";
}

// A file_read event for every workspace file; the first one is also named
// in the room status.
void announceWorkspaceReads(Room& room, const std::string& name) {
  bool first = true;
  for (const auto& file : room.listWorkspaceFiles()) {
    Event e;
    e.Type = event::kFileRead;
    e.Agent = name;
    e.Filename = file;
    room.emit(std::move(e));
    if (first) room.setStatus(kStatusWorking, name, Sprintf("正在阅读 %s ...", file.c_str()));
    first = false;
  }
}

// Runs every job on a thread of its own and waits for all of them. A thread
// that cannot be started runs its job on the calling thread instead.
void runAllAndWait(std::vector<std::function<void()>> jobs) {
  std::vector<std::thread> threads;
  threads.reserve(jobs.size());
  for (auto& job : jobs) {
    try {
      // The job is copied into the thread, so the original is still intact for the fallback call
      // in the handler.
      threads.emplace_back(job);
    } catch (const std::system_error&) {
      job();
    }
  }
  for (auto& t : threads) t.join();
}

// One member's work on one task: the "working" status, the "task_assign"
// event from `from`, its context, the workspace reads, and the tool loop.
// Nothing when the name is not a member.
struct MemberRun {
  std::shared_ptr<agent::Agent> member;
  Room::MemberContext context;
  std::vector<llm::ChatMessage> msgs;
  std::string reply;  // empty after a model error
};

// Shared by both rounds; the caller decides what happens to the reply. It runs on the calling
// member's thread, and `results` is touched here only through runToolLoop, which records a model
// error there.
std::optional<MemberRun> runMemberTask(Room& room, const Context& ctx, const std::string& name,
                                       const std::string& from, const std::string& task,
                                       const SharedBoard& board,
                                       const std::vector<llm::ToolDefinition>& tools,
                                       const std::string& skillXML, BatchResults& results) {
  auto it = room.members().find(name);
  if (it == room.members().end()) return std::nullopt;
  MemberRun run;
  run.member = it->second;

  room.setStatus(kStatusWorking, run.member->config().Name, task);
  Event assign;
  assign.Type = event::kTaskAssign;
  assign.From = from;
  assign.To = name;
  assign.Task = task;
  room.emit(std::move(assign));

  // Reads the board and the workspace as they are at this moment, so in a parallel batch a member
  // may or may not see what a faster one has already delivered.
  run.context = room.buildMemberContext(name, task, board, tools, skillXML);
  announceWorkspaceReads(room, name);

  run.msgs = {llm::NewMsg("system", run.context.systemPrompt),
              llm::NewMsg("user", run.context.taskMessage)};
  run.reply = room.runToolLoop(ctx, name, *run.member, run.msgs, tools, results);
  return run;
}

}  // namespace

std::map<std::string, std::string> Room::runMembersParallel(const Context& ctx,
                                                            const Assignments& assignments,
                                                            SharedBoard& board,
                                                            const std::string& skillXML) {
  const std::vector<llm::ToolDefinition> tools = skill::ToTools(skillMeta_);
  BatchResults results;
  const std::string masterName = master_ ? master_->config().Name : std::string();

  // Captures by reference work here because runAllAndWait joins the threads while these locals
  // still exist. Work handed to the background takes copies instead.
  auto worker = [&](const std::string& name, const std::string& task) {
    auto run = runMemberTask(*this, ctx, name, masterName, task, board, tools, skillXML, results);
    if (!run) return;
    const std::shared_ptr<agent::Agent>& member = run->member;
    const MemberContext& mc = run->context;
    std::vector<llm::ChatMessage>& msgs = run->msgs;
    const std::string reply = run->reply;

    // runToolLoop adds the tool calls and their results to msgs but leaves out its final reply, so
    // that is added here before the conversation is stored. msgs is moved from afterwards and must
    // not be used again.
    msgs.push_back(llm::NewMsg("assistant", reply));
    setMemberConvo(name, std::move(msgs));

    // An empty reply is a model error whose line stays the member's result.
    if (!reply.empty())
      routeMemberOutput(ctx, name, task, *member, mc.targetFile, reply, board, results);

    // This job may outlive the call: self keeps the room alive, member keeps the agent alive, and
    // task and reply are copied. It gets a context of its own because ctx is a reference that
    // belongs to the request.
    runInBackground([self = shared_from_this(), member, task, reply] {
      self->updateMemberMemory(Context::Background(), member, task, reply);
    });
  };

  std::vector<std::function<void()>> jobs;
  for (const auto& [name, task] : assignments)
    jobs.push_back([&worker, name, task] { worker(name, task); });
  runAllAndWait(std::move(jobs));

  // Runs after the join because it looks for delegations in the finished results and skips members
  // that already have one.
  runSecondRound(ctx, results, board, tools, skillXML);

  std::lock_guard lock(results.mu);
  return results.results;
}

Room::MemberContext Room::buildMemberContext(const std::string& member, const std::string& task,
                                             const SharedBoard& board,
                                             const std::vector<llm::ToolDefinition>& tools,
                                             const std::string& skillXML) {
  // Skill text goes in only when there are no skill tools, so the skills are not presented twice.
  // Parts that come back empty drop out in joinBlocks.
  std::string extra = joinBlocks({
      systemRules_,
      buildTeamXML(),
      board.ToContext(),
      tools.empty() ? skillXML : std::string(),
      buildProjectContext(member),
  });

  MemberContext mc;
  auto it = members_.find(member);
  mc.systemPrompt = it != members_.end() ? it->second->BuildSystemPrompt(extra) : extra;

  Logf("[room %s] buildMemberContext for %s: projectTemplate=%s", Config_.Name.c_str(),
       member.c_str(), projectTemplate_ ? "true" : "false");

  mc.taskMessage = task;
  if (std::string ws = buildWorkspaceContext(); !ws.empty()) mc.taskMessage += "\n\n" + ws;
  if (memberArtifact(member)) mc.taskMessage += kExtendEarlierDocument;
  mc.targetFile = findMemberTargetFile(member);
  if (mc.targetFile) {
    const std::string& path = mc.targetFile->Path;
    std::string doc = withoutMdSuffix(path);
    mc.taskMessage += Sprintf(kFileOutputBlock, path.c_str(), doc.c_str(), doc.c_str());
  }
  return mc;
}

// Asks the model, runs the tools it calls, feeds the results back and repeats until an answer has
// no tool calls. An empty return is reserved for a model error inside the loop; a member that
// simply wrote nothing yields the placeholder text, which callers route like a normal reply.
std::string Room::runToolLoop(const Context& ctx, const std::string& name, agent::Agent& member,
                              std::vector<llm::ChatMessage>& msgs,
                              const std::vector<llm::ToolDefinition>& tools,
                              BatchResults& results) {
  auto toolUse = [&](std::string content, bool streaming) {
    Event e;
    e.Type = event::kAgentMessage;
    e.Agent = name;
    e.Role = "tool_use";
    e.Streaming = streaming;
    e.Content = std::move(content);
    emit(std::move(e));
  };

  // The member's MCP tools join the skills' tools for this run.
  const mcp::ToolSet mcpTools = mcpToolsFor(ctx, member, tools);
  const std::vector<llm::ToolDefinition> offered = mcpTools.After(tools);

  std::string reply;
  for (int round = 0; round < kMaxToolRounds; ++round) {
    auto answer = member.ChatWithTools(ctx, msgs, offered, nullptr);
    if (!answer) {
      // The error text is stored as the result here, since the caller skips routing on an empty
      // reply and would otherwise leave this member without a result.
      emitModelFailure(name, answer.error());
      std::lock_guard lock(results.mu);
      results.results[name] = "[error] " + answer.error().message();
      return {};
    }
    emitUsage(name, answer->usage);

    if (answer->tool_calls.empty()) {
      reply = std::move(answer->content);
      break;
    }

    std::string names;
    for (const auto& call : answer->tool_calls) {
      if (!names.empty()) names += ", ";
      names += call.function.name;
    }
    // The assistant message with the calls has to come before their results, because each result
    // refers to its call by id and chat models expect that order.
    msgs.push_back(llm::ChatMessage{"assistant", answer->content, answer->tool_calls, ""});
    toolUse(names, true);
    for (const auto& call : answer->tool_calls) {
      msgs.push_back(llm::NewToolResultMsg(call.id, mcpTools.Has(call.function.name)
                                                        ? executeMcpToolCall(ctx, mcpTools, call)
                                                        : executeToolCall(ctx, call)));
    }
    toolUse("thinking", true);
  }
  toolUse("", false);

  // Reached after ten rounds of tool calls or after an empty answer. This request offers no tools,
  // which pushes the model to answer in text.
  if (reply.empty()) {
    msgs.push_back(llm::NewMsg("user", std::string(kFinalReplyRequest)));
    auto answer = member.ChatWithTools(ctx, msgs, {}, nullptr);
    if (answer && !answer->content.empty()) {
      reply = std::move(answer->content);
      emitUsage(name, answer->usage);
    }
  }
  return reply.empty() ? std::string(kNoTextReply) : reply;
}

// There are three outcomes: a reply with a target file is saved there, one that saveAgentOutput
// stores is reported as a document too, and the rest stays a chat reply that enters the result in
// full.
void Room::routeMemberOutput(const Context&, const std::string& name, const std::string& task,
                             agent::Agent&, const std::optional<ProjectFile>& targetFile,
                             const std::string& reply, SharedBoard& board, BatchResults& results) {
  // A reply saved as document `doc` at `file`: the document row, the
  // completion notice (shown, stored as a text row, the member's result and
  // its board entry) and the history entry of the full reply.
  auto reportDocument = [&](const std::string& doc, const std::string& file) {
    storeMessage(name, "member", doc, file, "document");
    const std::string notice = completionNotice(doc);
    Event e;
    e.Type = event::kAgentMessage;
    e.Agent = name;
    e.Role = "member";
    e.Content = notice;
    e.NoStore = true;  // stored below as a text row
    emit(std::move(e));
    storeMessage(name, "member", notice, {}, "text");
    {
      std::lock_guard lock(results.mu);
      results.results[name] = notice;
    }
    AppendHistory("member", name, reply);
    board.Add(name, notice, "draft");
  };

  if (targetFile) {
    const std::string& path = targetFile->Path;
    Logf("[room %s] FILE CALL for %s → %s (%d chars)", Config_.Name.c_str(), name.c_str(),
         path.c_str(), static_cast<int>(reply.size()));
    std::string doc = withoutMdSuffix(path);
    std::string_view trimmed = Trim(reply);
    // The file has to open with a level-one heading. For plan.md, a reply starting "# Plan" is
    // kept as it is, while one starting "## Scope" does not match and gets "# plan" and a blank
    // line put in front.
    std::string content = trimmed.starts_with("# ") ? std::string(trimmed)
                                                    : "# " + doc + "\n\n" + std::string(trimmed);
    saveWorkspace(path, content);

    emitArtifact(name, path, doc);
    Event done;
    done.Type = event::kTaskDone;
    done.Agent = name;
    done.Task = task;
    emit(std::move(done));

    setMemberArtifact(name, path);
    reportDocument(doc, path);
    return;
  }

  Logf("[room %s] CHAT CALL for %s (no targetFile, %d chars)", Config_.Name.c_str(), name.c_str(),
       static_cast<int>(reply.size()));
  auto [file, saved] = saveAgentOutput(name, reply, task);
  if (saved) {
    reportDocument(extractTitle(reply), file);
    return;
  }
  {
    std::lock_guard lock(results.mu);
    results.results[name] = reply;
  }
  AppendHistory("member", name, reply);
  // A reply of blanks alone is still recorded as the result and in the history, but adds nothing
  // to the board.
  if (!Trim(reply).empty()) board.Add(name, reply, "draft");
}

// Delegations are read from the result texts of the first round, so a member that delivered a
// document is represented by its notice, not by the document's body. The results of this round are
// not searched again, which ends the chain after one step.
void Room::runSecondRound(const Context& ctx, BatchResults& results, SharedBoard& board,
                          const std::vector<llm::ToolDefinition>& tools,
                          const std::string& skillXML) {
  Assignments second;
  {
    // Released at the end of the block, since the workers started below take the same mutex and
    // would block forever while this thread waits for them.
    std::lock_guard lock(results.mu);
    for (const auto& [from, text] : results.results) {
      for (auto& [name, task] : parseAssignments(text)) {
        // Skips names that are no member and members that already have a result, errors included.
        // With results for A and B, a request from A to B is ignored and one to member C is run.
        // If two replies delegate to C, the one read later replaces the earlier task.
        if (members_.contains(name) && !results.results.contains(name)) second[name] = task;
      }
    }
  }
  if (second.empty()) return;
  Logf("[room %s] 检测到成员间委派，执行第二轮: %s", Config_.Name.c_str(),
       formatAssignments(second).c_str());

  auto worker = [&](const std::string& name, const std::string& task) {
    auto run = runMemberTask(*this, ctx, name, "team", task, board, tools, skillXML, results);
    if (!run) return;
    const std::shared_ptr<agent::Agent>& member = run->member;
    const std::string reply = run->reply;
    if (!reply.empty()) {
      auto [file, saved] = saveAgentOutput(name, reply, task);
      // A saved reply is passed on as its file name and an unsaved one as its full text; the same
      // value becomes the result and the board entry.
      std::string result = saved ? file : reply;
      {
        std::lock_guard lock(results.mu);
        results.results[name] = result;
      }
      AppendHistory("member", name, reply);
      if (saved || !Trim(reply).empty()) board.Add(name, result, "draft");
    }

    runInBackground([self = shared_from_this(), member, task, reply] {
      self->updateMemberMemory(Context::Background(), member, task, reply);
    });
  };

  std::vector<std::function<void()>> jobs;
  for (const auto& [name, task] : second)
    jobs.push_back([&worker, name, task] { worker(name, task); });
  runAllAndWait(std::move(jobs));
}

void Room::runChallengeRound(const Context& ctx, SharedBoard& board, const std::string& skillXML) {
  std::vector<std::pair<std::string, std::shared_ptr<agent::Agent>>> challengers;
  for (const auto& [name, member] : members_)
    if (member->config().CanChallenge) challengers.emplace_back(name, member);
  if (challengers.empty()) return;

  // Taken once before the threads start, so each challenger judges the same board and not the
  // challenges that others add meanwhile.
  const std::string boardText = board.ToContext();
  if (boardText.empty() && listWorkspaceFiles().empty()) return;

  auto worker = [&](const std::string& name, const std::shared_ptr<agent::Agent>& member) {
    std::string extra = joinBlocks({
        systemRules_,
        buildTeamXML(),
        buildWorkspaceContext(),
        boardText + "\n\n" + skillXML,
        buildProjectContext(name),
    });
    std::vector<llm::ChatMessage> msgs{
        llm::NewMsg("system",
                    member->BuildSystemPrompt(extra) + std::string(kChallengeInstruction)),
        llm::NewMsg("user", std::string(kChallengeRequest))};

    // Filled from the streamed tokens. On a model error the partial text is dropped without being
    // stored.
    std::string reply;
    auto answer = member->ChatWithUsage(ctx, msgs, [&](std::string_view token) {
      reply += token;
      Event e;
      e.Type = event::kAgentMessage;
      e.Agent = name;
      e.Role = "challenge";
      e.Streaming = true;
      e.Content = token;
      emit(std::move(e));
    });
    if (!answer) {
      emitModelFailure(name, answer.error());
      return;
    }

    emitUsage(name, answer->second);
    // Closes the streamed message with an event that carries no text. The whole reply is stored
    // once below, hence NoStore.
    Event end;
    end.Type = event::kAgentMessage;
    end.Agent = name;
    end.Role = "challenge";
    end.NoStore = true;
    emit(std::move(end));

    if (!reply.empty()) storeMessage(name, "challenge", reply, {}, "text");
    // The marker counts anywhere in the reply. A reply without it, such as a plain AGREE, stays a
    // chat row and reaches neither the board nor the history.
    if (reply.find("CHALLENGE:") != std::string::npos) {
      board.Add(name, reply, "challenge");
      AppendHistory("challenge", name, reply);
    }
  };

  std::vector<std::function<void()>> jobs;
  for (const auto& [name, member] : challengers)
    jobs.push_back([&worker, name, member] { worker(name, member); });
  runAllAndWait(std::move(jobs));
}

}  // namespace orv::room
