// Member runs in parallel, their tool loop, output routing, the second round
// and the challenge round.
#include "room/member_runner.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "room/mcp_tools.h"
#include "room/output_routing.h"
#include "room/parts.h"
#include "room/turn.h"
#include "room/utils.h"
#include "trace/span.h"

namespace orv::room {

namespace {

// Rounds in which the model may call tools. When all ten are used up, toolLoop makes one more
// request without tools to get a text.
constexpr int kMaxToolRounds = 10;
// Tools offered to one call at most (the chat-completions API refuses more):
// the skills first, then the member's MCP tools.
constexpr size_t kMaxOfferedTools = 128;

constexpr std::string_view kExtendEarlierDocument =
    "\n\n<important>"
    "你之前已经产出过文档。请在原文档基础上进行补充和修改，不要重新写一份全新的文档。"
    "保留原有内容中仍然有效的部分，合并新的调研结果。</important>";
// The three placeholders take the file path once and then the document name twice, in this order.
constexpr const char* kFileOutputBlock =
    "\n\n<file_output target=\"%s\">\n你需要产出文件《%s》。工作完成后，最终回复只输出 Markdown "
    "正文（以 # %s 开头），不要包含交流内容。\n</file_output>";
constexpr std::string_view kFinalReplyRequest =
    "请根据以上所有工具调用结果，直接输出完整的任务回复。不要再调用任何工具。";
constexpr std::string_view kNoTextReply = "[任务执行完成，但未产生文本回复]";
// The result of a command that the user did not let run.
constexpr std::string_view kCommandRefused = "用户拒绝执行该命令";
constexpr std::string_view kCommandStopped = "命令执行错误: 已取消\n输出:\n";
constexpr std::string_view kChallengeInstruction =
    "\n\n审阅 workspace 中的文档内容（而非看板摘要）。如果发现问题或需要质疑，请输出 "
    "CHALLENGE:你的具体意见。如果没有问题，输出 "
    "AGREE。注意：只评审你职责范围内的内容。禁止使用@提及任何人，禁止建议分配任务。";
constexpr std::string_view kChallengeRequest = "请审阅 workspace 中的文档并给出你的专业反馈。";

// True when `name` is the name of one of the tools offered to the model.
bool offers(const std::vector<llm::ToolDefinition>& tools, std::string_view name) {
  for (const auto& t : tools)
    if (t.function.name == name) return true;
  return false;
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
void announceWorkspaceReads(RoomParts& room, const std::string& name) {
  bool first = true;
  // These events only show the reading; the member gets the workspace through the prompt block
  // that buildContext puts into its task message.
  for (const auto& file : room.workspace().List()) {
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
  // With the space reserved, emplace_back does not have to move running threads to a larger buffer
  // inside the loop.
  threads.reserve(jobs.size());
  const trace::Context timeline = trace::Current();  // the jobs' spans join the request's
  for (auto& job : jobs) {
    try {
      // The thread refers to its job inside `jobs`, which is not changed and lives until the joins
      // below. The trace context is copied. A job must not let an exception escape, since that
      // would end the process.
      threads.emplace_back([&job, timeline] {
        trace::Adopt adopt(timeline);
        job();
      });
    } catch (const std::system_error&) {
      // Blocks the loop until this job is done, so the remaining jobs start later but none is
      // lost.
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
  MemberRunner::MemberContext context;
  // Begins as the system and the task message, then grows in toolLoop with tool calls and their
  // results. The reply itself is not added there.
  std::vector<llm::ChatMessage> msgs;
  std::string reply;  // empty after a model error
};

std::optional<MemberRun> runMemberTask(RoomParts& room, MemberRunner& runner, const Context& ctx,
                                       const std::string& name, const std::string& from,
                                       const std::string& task, const SharedBoard& board,
                                       const std::vector<llm::ToolDefinition>& tools,
                                       const std::string& skillXML, BatchResults& results) {
  auto it = room.members().find(name);
  // Both early returns come before any status or event, so a member that does not start leaves no
  // trace in the room.
  if (it == room.members().end()) return std::nullopt;
  // With the request's token limit reached no member starts.
  if (runner.turn().stopForLimit()) return std::nullopt;
  MemberRun run;
  run.member = it->second;

  room.setStatus(kStatusWorking, run.member->config().Name, task);
  Event assign;
  assign.Type = event::kTaskAssign;
  assign.From = from;
  assign.To = name;
  assign.Task = task;
  room.emit(std::move(assign));

  // The board is read at this moment. In a parallel batch it may already hold entries of members
  // that finished sooner, so what a member sees depends on timing.
  run.context = runner.buildContext(name, task, board, tools, skillXML);
  announceWorkspaceReads(room, name);

  run.msgs = {llm::NewMsg("system", run.context.systemPrompt),
              llm::NewMsg("user", run.context.taskMessage)};
  // run.msgs is extended in place. After a model error the reply is empty and the error line
  // already stands in `results`.
  run.reply = runner.toolLoop(ctx, name, *run.member, run.msgs, tools, results);
  return run;
}

// Starts every assignment's worker on a thread of its own and waits for all.
template <class Worker>
void startAll(const Assignments& assignments, Worker& worker) {
  // Name and task are copied into each job, while the worker is shared by reference; that holds
  // because runAllAndWait returns only after all jobs have ended. The worker runs on several
  // threads at once and must lock what it shares.
  std::vector<std::function<void()>> jobs;
  for (const auto& [name, task] : assignments)
    jobs.push_back([&worker, name, task] { worker(name, task); });
  runAllAndWait(std::move(jobs));
}

// The member's memory of a finished task, updated in the background.
void remember(RoomParts& room, std::shared_ptr<agent::Agent> member, const std::string& task,
              const std::string& reply) {
  room.rememberTask(std::move(member), task, reply);
}

}  // namespace

std::map<std::string, std::string> MemberRunner::Run(const Context& ctx,
                                                     const Assignments& assignments,
                                                     SharedBoard& board,
                                                     const std::string& skillXML) {
  // Built once and only read by the workers of both rounds. The MCP tools differ by member and are
  // added in toolLoop.
  const std::vector<llm::ToolDefinition> tools = skill::ToTools(room_.skillMeta());
  BatchResults results;
  const std::string masterName = room_.master() ? room_.master()->config().Name : std::string();

  auto worker = [&](const std::string& name, const std::string& task) {
    trace::Span span("member", name, name);
    span.Set("task", TruncateChars(task, 200));
    auto run =
        runMemberTask(room_, *this, ctx, name, masterName, task, board, tools, skillXML, results);
    // Set before the early return so that a cancelled run is marked as stopped even when the
    // member never started.
    if (ctx.Cancelled()) span.SetStatus("stopped");
    if (!run) return;
    // toolLoop gives a placeholder text when the model stays silent, so an empty reply here means
    // that a call failed.
    if (run->reply.empty() && !ctx.Cancelled()) span.Fail("the model gave no reply");
    const std::shared_ptr<agent::Agent>& member = run->member;
    const MemberContext& mc = run->context;
    std::vector<llm::ChatMessage>& msgs = run->msgs;
    const std::string reply = run->reply;

    msgs.push_back(llm::NewMsg("assistant", reply));
    // Moves the conversation away; the steps below must use `reply`, not msgs.
    room_.conversation().setMemberConvo(name, std::move(msgs));

    // An empty reply is a model error whose line stays the member's result.
    if (!reply.empty()) routeOutput(ctx, name, task, *member, mc.targetFile, reply, board, results);
    turn_.calls().noticeCutOff(name);

    remember(room_, member, task, reply);
  };
  startAll(assignments, worker);

  // Starts only after the whole first batch has been joined, so it looks for delegations in every
  // first-round result.
  secondRound(ctx, results, board, tools, skillXML);

  MutexLock lock(results.mu);
  return results.results;
}

MemberRunner::MemberContext MemberRunner::buildContext(
    const std::string& member, const std::string& task, const SharedBoard& board,
    const std::vector<llm::ToolDefinition>& tools, const std::string& skillXML) {
  // Without tools the skills are described in the prompt as XML; with tools they reach the model
  // as tool definitions, and the XML is left out. Blocks that are empty, such as a board without
  // entries, add no blank lines.
  std::string extra = joinBlocks({
      room_.systemRules(),
      room_.buildTeamXML(),
      board.ToContext(),
      tools.empty() ? skillXML : std::string(),
      room_.project().buildProjectContext(member),
  });

  MemberContext mc;
  auto it = room_.members().find(member);
  // For a name that is not a member the shared blocks alone form the system prompt.
  mc.systemPrompt = it != room_.members().end() ? it->second->BuildSystemPrompt(extra) : extra;

  Logf("[room %s] buildMemberContext for %s: projectTemplate=%s", room_.config().Name.c_str(),
       member.c_str(), room_.projectTemplate() ? "true" : "false");

  mc.taskMessage = task;
  if (std::string ws = room_.workspace().PromptBlock(); !ws.empty()) mc.taskMessage += "\n\n" + ws;
  // A member with an earlier artifact is told to extend it, so that a repeated task does not
  // replace the document with a fresh one.
  if (room_.conversation().memberArtifact(member)) mc.taskMessage += kExtendEarlierDocument;
  // Also decides the route of the reply: with a target file routeOutput saves under that path,
  // without one saveAgentOutput is called with no path.
  mc.targetFile = room_.project().findMemberTargetFile(member);
  if (mc.targetFile) {
    const std::string& path = mc.targetFile->Path;
    std::string doc = withoutMd(path);
    mc.taskMessage += Sprintf(kFileOutputBlock, path.c_str(), doc.c_str(), doc.c_str());
  }
  return mc;
}

// Asks the model repeatedly, running the tools it calls and adding their results to msgs, until it
// answers without a tool call. Returns an empty string only when a call within the rounds fails,
// with the error left in `results`. Otherwise the caller gets the reply, the text of one final
// request without tools, or a fixed placeholder.
std::string MemberRunner::toolLoop(const Context& ctx, const std::string& name,
                                   agent::Agent& member, std::vector<llm::ChatMessage>& msgs,
                                   const std::vector<llm::ToolDefinition>& tools,
                                   BatchResults& results) {
  // Progress line of the member's tool use: streaming while rounds go on, closed by an empty event
  // that is not streaming after the loop.
  auto toolUse = [&](std::string content, bool streaming) {
    Event e;
    e.Type = event::kAgentMessage;
    e.Agent = name;
    e.Role = "tool_use";
    e.Streaming = streaming;
    e.Content = std::move(content);
    room_.emit(std::move(e));
  };

  // The member's MCP tools join the skills' tools for this run.
  const mcp::ToolSet mcpTools = mcpToolsFor(room_, ctx, member, tools);
  std::vector<std::string> leftOut;
  // leftOut receives the names that did not fit under the limit; the model is not told of them,
  // only the log and the servers are.
  const std::vector<llm::ToolDefinition> offered =
      mcpTools.Offer(tools, kMaxOfferedTools, &leftOut);
  if (!leftOut.empty()) {
    std::string names;
    for (const auto& n : leftOut) names += (names.empty() ? "" : ", ") + n;
    Logf("[room %s] %s: 工具超过 %zu 个，未提供 %zu 个: %s", room_.config().Name.c_str(),
         name.c_str(), kMaxOfferedTools, leftOut.size(), names.c_str());
  }
  // Called even when nothing was left out, so the servers hear about each run of a member that has
  // MCP servers.
  if (const auto& servers = room_.mcpServers(); servers && !member.config().Mcp.empty())
    servers->NoteLeftOut(name, mcpTools, leftOut);

  std::string reply;
  for (int round = 0; round < kMaxToolRounds; ++round) {
    auto answer =
        turn_.calls().Call(ctx, member, name, msgs, offered, nullptr, "member tool call error");
    if (!answer) {
      // Members of a batch write to the same map from their own threads, hence the lock.
      MutexLock lock(results.mu);
      results.results[name] = "[error] " + answer.error().message();
      return {};
    }

    // An answer without tool calls ends the loop even if its text is empty; that case is taken up
    // by the final request below.
    if (answer->tool_calls.empty()) {
      reply = std::move(answer->content);
      break;
    }

    std::string names;
    for (const auto& call : answer->tool_calls) {
      if (!names.empty()) names += ", ";
      names += call.function.name;
    }
    // Must come before the tool results: the chat-completions API ties each result to a call id in
    // a preceding assistant message.
    msgs.push_back(llm::ChatMessage{"assistant", answer->content, answer->tool_calls, ""});
    toolUse(names, true);
    for (const auto& call : answer->tool_calls) {
      // Only a tool that was offered runs; any other name runs nothing.
      const bool known = offers(offered, call.function.name);
      const bool mcp = known && mcpTools.Has(call.function.name);
      trace::Span span("tool", call.function.name, name);
      // Marks how the call is handled; "unknown" covers names that the model made up as well as
      // tools that were left out.
      span.Set("source", !known ? "unknown" : mcp ? "mcp" : "skill");
      ToolRun run;
      // Taken before askToRun, so the duration shown for a command includes the time the user took
      // to decide.
      const auto started = std::chrono::steady_clock::now();
      std::string out;
      if (!known) {
        Logf("[tool] 未知工具: %s (%s)", call.function.name.c_str(), name.c_str());
        // The model gets this text as the tool's result and can go on with a tool that exists.
        out = unknownToolResult(call.function.name);
        span.Fail(out);
        run.failed = true;
        run.error = out;
      } else if (mcp) {
        out = executeMcpToolCall(room_, ctx, mcpTools, call, name, &run);
      } else if (std::optional<std::string> refused = askToRun(name, call)) {
        // The refusal takes the place of the command's output, so the model learns of it and the
        // loop goes on. Only its first line becomes the error: a stopped command shows "命令执行错误:
        // 已取消" without the output heading.
        out = std::move(*refused);
        run.failed = true;
        run.error = out.substr(0, out.find('\n'));
      } else {
        out = room_.executeToolCall(ctx, call, &run);
      }
      span.Set("result_bytes", static_cast<int64_t>(out.size()));
      if (ctx.Cancelled()) span.SetStatus("stopped");
      // The call as the conversation shows it.
      Event shown;
      shown.Type = event::kToolCall;
      shown.Agent = name;
      shown.Tool = call.function.name;
      // An MCP call is shown by its raw arguments, a skill by the command reported in `run`.
      if (mcp) {
        shown.Arguments = call.function.arguments;
      } else {
        shown.Command = std::move(run.command);
      }
      shown.ExitCode = run.exitCode;
      shown.Error = std::move(run.error);
      shown.Failed = run.failed;
      // Whole milliseconds, but at least 1: a call of 0.4 ms would otherwise be shown as 0.
      shown.DurationMs = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - started)
                                                  .count());
      // A copy, because `out` is moved into the conversation two lines below.
      shown.Content = out;
      room_.emit(std::move(shown));
      // Unknown, refused and failed calls get a result too, since the API expects an answer for
      // each call id of the assistant message.
      msgs.push_back(llm::NewToolResultMsg(call.id, std::move(out)));
    }
    toolUse("thinking", true);
  }
  // Closes the progress line both after a plain answer and after the tenth round; a model error
  // returns earlier and does not reach it.
  toolUse("", false);

  // Reached when the model answered without text or still called tools in the tenth round. The
  // empty tool list keeps it from asking for more, and the request stays in msgs as part of the
  // member's conversation.
  if (reply.empty()) {
    msgs.push_back(llm::NewMsg("user", std::string(kFinalReplyRequest)));
    auto answer =
        turn_.calls().Call(ctx, member, name, msgs, {}, nullptr, "member final reply error");
    // A failure here is not written to `results`; the placeholder stands in for the reply, and the
    // run goes on as if it had produced text.
    if (answer && !answer->content.empty()) reply = std::move(answer->content);
  }
  return reply.empty() ? std::string(kNoTextReply) : reply;
}

// No value means the command may go ahead; a text means it must not run and is to be handed to the
// model as the tool's result.
std::optional<std::string> MemberRunner::askToRun(const std::string& name,
                                                  const llm::ToolCall& call) {
  if (!room_.settings().approveCommands) return std::nullopt;
  // Arguments that do not decode run nothing anyway: the tool says why.
  auto args = ParseJson(call.function.arguments);
  if (!args || !args->is_object()) return std::nullopt;
  // There is nothing to ask about without a string under "command"; the call then goes on to the
  // tool itself.
  auto it = args->find("command");
  if (it == args->end() || !it->is_string()) return std::nullopt;
  CommandDecision d = turn_.awaitCommand(name, call.function.name, it->get<std::string>());
  switch (d.kind) {
    case CommandDecision::kRun:
    // Treated like kRun at this point; nothing about later commands is noted here.
    case CommandDecision::kRunAll:
      return std::nullopt;
    case CommandDecision::kRefused:
      // With the reason "use the test folder" the model reads "用户拒绝执行该命令: use the test folder".
      return d.reason.empty() ? std::string(kCommandRefused)
                              : std::string(kCommandRefused) + ": " + d.reason;
    case CommandDecision::kCancelled:
      break;
  }
  // Cancellation is the only decision that leaves the switch without returning.
  return std::string(kCommandStopped);
}

// Saves the reply as a document when it can and otherwise passes it on as text. Either way
// results.results gets an entry for the member, and the history gets the full reply. Runs on the
// member's thread, so each write to the result map takes the lock.
void MemberRunner::routeOutput(const Context&, const std::string& name, const std::string& task,
                               agent::Agent&, const std::optional<ProjectFile>& targetFile,
                               const std::string& reply, SharedBoard& board,
                               BatchResults& results) {
  // A reply saved as document `doc` at `file`: the document row, the
  // completion notice (shown, stored as a text row, the member's result and
  // its board entry) and the history entry of the full reply.
  // A document from a reply that was cut off says so.
  const std::string cutNotice = turn_.calls().cutOffNotice(name);
  auto reportDocument = [&](const std::string& doc, const std::string& file) {
    room_.storeMessage(name, "member", doc, file, "document");
    const std::string notice = completionNotice(doc);
    Event e;
    e.Type = event::kAgentMessage;
    e.Agent = name;
    e.Role = "member";
    e.Content = notice;
    e.NoStore = true;  // stored below as a text row
    room_.emit(std::move(e));
    room_.storeMessage(name, "member", notice, {}, "text");
    {
      // The lock covers only the map entry, so other members do not wait for events or storage.
      // The notice replaces the reply as result, so the master reads a short line instead of the
      // document, and secondRound does not search the document's text for assignments.
      MutexLock lock(results.mu);
      results.results[name] = notice;
    }
    // The history keeps the full reply, while the board and the result carry only the notice.
    room_.AppendHistory("member", name, reply);
    board.Add(name, notice, "draft");
  };

  if (targetFile) {
    const std::string& path = targetFile->Path;
    Logf("[room %s] FILE CALL for %s → %s (%d chars)", room_.config().Name.c_str(), name.c_str(),
         path.c_str(), static_cast<int>(reply.size()));
    // With a target file the path is fixed beforehand, so the returned name is not needed and
    // `path` is reported below.
    auto [file, saved] = saveAgentOutput(room_, name, reply, task, true, path, cutNotice);
    if (!saved) {
      // The text stays the member's result; nothing is announced as saved.
      {
        MutexLock lock(results.mu);
        results.results[name] = reply;
      }
      room_.AppendHistory("member", name, reply);
      board.Add(name, reply, "draft");
      return;
    }
    reportDocument(withoutMd(path), path);
    return;
  }

  Logf("[room %s] CHAT CALL for %s (no targetFile, %d chars)", room_.config().Name.c_str(),
       name.c_str(), static_cast<int>(reply.size()));
  // Without a target path the returned `file` is the only place that tells where the reply was
  // saved.
  auto [file, saved] = saveAgentOutput(room_, name, reply, task, true, std::nullopt, cutNotice);
  if (saved) {
    reportDocument(extractTitle(reply), file);
    return;
  }
  {
    MutexLock lock(results.mu);
    // The raw text stays the result, so an assignment written in it can start a second round.
    results.results[name] = reply;
  }
  room_.AppendHistory("member", name, reply);
  // A blank reply still counts as a result but adds no entry to the board.
  if (!Trim(reply).empty()) board.Add(name, reply, "draft");
}

// Lets members delegate: assignments found in the first round's results run as one further batch.
// The replies of this batch are not searched again, so delegation cannot go on in a chain.
void MemberRunner::secondRound(const Context& ctx, BatchResults& results, SharedBoard& board,
                               const std::vector<llm::ToolDefinition>& tools,
                               const std::string& skillXML) {
  Assignments second;
  {
    MutexLock lock(results.mu);
    for (const auto& [from, text] : results.results) {
      for (auto& [name, task] : parseAssignments(text)) {
        // Members that already have a result, even an error line, are not run again. Results are
        // visited in name order and a later task overwrites an earlier one: if "amy" and "bob"
        // both delegate to "eve", she gets bob's task.
        if (room_.members().contains(name) && !results.results.contains(name)) second[name] = task;
      }
    }
  }
  if (second.empty()) return;
  Logf("[room %s] 检测到成员间委派，执行第二轮: %s", room_.config().Name.c_str(),
       formatAssignments(second).c_str());

  auto worker = [&](const std::string& name, const std::string& task) {
    // The sender is "team", since the task came from another member and not from the master.
    auto run =
        runMemberTask(room_, *this, ctx, name, "team", task, board, tools, skillXML, results);
    if (!run) return;
    const std::shared_ptr<agent::Agent>& member = run->member;
    const std::string reply = run->reply;
    // After a model error the line that toolLoop wrote stays the result.
    if (!reply.empty()) {
      auto [file, saved] = saveAgentOutput(room_, name, reply, task);
      // A saved reply is represented by its file name, both for the master and on the board; the
      // text itself is passed on only when it was not saved.
      std::string result = saved ? file : reply;
      {
        MutexLock lock(results.mu);
        results.results[name] = result;
      }
      room_.AppendHistory("member", name, reply);
      if (saved || !Trim(reply).empty()) board.Add(name, result, "draft");
    }
    turn_.calls().noticeCutOff(name);

    remember(room_, member, task, reply);
  };
  startAll(second, worker);
}

// Asks each member that may challenge for one review, all in parallel and without tools. Only
// objections are put on the board; a failed call leaves it as it was and does not affect the other
// reviews.
void MemberRunner::Challenge(const Context& ctx, SharedBoard& board, const std::string& skillXML) {
  // Copies of the shared pointers keep the agents alive while the threads work.
  std::vector<std::pair<std::string, std::shared_ptr<agent::Agent>>> challengers;
  for (const auto& [name, member] : room_.members())
    if (member->config().CanChallenge) challengers.emplace_back(name, member);
  if (challengers.empty()) return;

  // Taken once before the threads start, so the challengers all see the same board and none sees
  // another's objection.
  const std::string boardText = board.ToContext();
  // With neither board entries nor files there is nothing to review, and no model is called.
  if (boardText.empty() && room_.workspace().List().empty()) return;

  auto worker = [&](const std::string& name, const std::shared_ptr<agent::Agent>& member) {
    trace::Span span("challenge", name, name);
    // Differs from buildContext: the workspace goes into the system prompt, and the skills are
    // described as XML because no tools are offered.
    std::string extra = joinBlocks({
        room_.systemRules(),
        room_.buildTeamXML(),
        room_.workspace().PromptBlock(),
        boardText + "\n\n" + skillXML,
        room_.project().buildProjectContext(name),
    });
    std::vector<llm::ChatMessage> msgs{
        llm::NewMsg("system",
                    member->BuildSystemPrompt(extra) + std::string(kChallengeInstruction)),
        llm::NewMsg("user", std::string(kChallengeRequest))};

    // The token callback emits from the challenger's own thread, so the streams of several
    // challengers can interleave; e.Agent tells them apart.
    auto answer = turn_.calls().Chat(
        ctx, *member, name, msgs,
        [&](std::string_view token) {
          Event e;
          e.Type = event::kAgentMessage;
          e.Agent = name;
          e.Role = "challenge";
          e.Streaming = true;
          e.Content = token;
          room_.emit(std::move(e));
        },
        "challenge error");
    if (!answer) {
      span.SetStatus(ctx.Cancelled() ? "stopped" : "failed", answer.error().message());
      return;
    }
    const std::string reply = std::move(*answer);
    // Ends the stream with empty content and is not stored; the full text gets its own row below.
    Event end;
    end.Type = event::kAgentMessage;
    end.Agent = name;
    end.Role = "challenge";
    end.NoStore = true;
    room_.emit(std::move(end));

    if (!reply.empty()) room_.storeMessage(name, "challenge", reply, {}, "text");
    turn_.calls().noticeCutOff(name);
    // The marker may stand anywhere in the reply. One such as "AGREE" is shown and stored in the
    // conversation but adds nothing to the board or the history.
    if (reply.find("CHALLENGE:") != std::string::npos) {
      board.Add(name, reply, "challenge");
      room_.AppendHistory("challenge", name, reply);
    }
  };

  // Each job has its own copy of name and member; `worker` is shared and outlives the jobs because
  // runAllAndWait waits for them.
  std::vector<std::function<void()>> jobs;
  for (const auto& [name, member] : challengers)
    jobs.push_back([&worker, name, member] { worker(name, member); });
  runAllAndWait(std::move(jobs));
}

}  // namespace orv::room
