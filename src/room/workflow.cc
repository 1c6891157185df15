// The master iteration with a project template and the master's document
// calls. The master plans and assigns; the template decides which member
// may run in which phase, and the system itself asks the master for the
// files it owns and for the chapters of the dynamic series.
#include "base/log.h"
#include "base/safe_name.h"
#include "base/text.h"
#include "room/memory.h"
#include "room/room.h"
#include "room/utils.h"
#include "room/workspace.h"

namespace orv::room {
namespace {

constexpr int64_t kMasterTokenBudget = 120000;

constexpr std::string_view kPlanModeNotice =
    "当前是 Plan 模式，无法执行任务。请切换到 Build 模式后发送消息开始执行。";
constexpr std::string_view kReviewRequest =
    "\n\n请审查成员结果，然后用 @成员名 分配下一步任务。不要在回复中输出完整文档正文，"
    "你负责的文件由系统自动发起调用。\n注意：简短回复，不要重复你上一条消息的内容。";
constexpr std::string_view kTodoReminder =
    "\n\n<reminder>如果有任务完成，请用 <<<EDIT TodoList.md>>> 格式更新 "
    "TodoList，标记已完成的项目。</reminder>";
constexpr std::string_view kNextPhaseRequest =
    "\n\n文档已完成。请继续推进下一阶段。\n注意：简短回复，不要重复之前说过的内容。";
constexpr std::string_view kPhaseNoticeHead = "[系统] 以下任务被阻止，因为前置阶段尚未完成：\n";
constexpr std::string_view kPhaseNoticeTail = "\n请先完成当前阶段的工作，再推进下一阶段。";

constexpr const char* kFileCallRequest =
    "[系统·文档调用] 现在请产出文件《%s》的完整 Markdown 正文。\n要求：\n- 以 # %s 开头\n"
    "- 只输出文档正文，不要夹杂任何交流内容\n"
    "- 不要说\"以下是\"\"下面是\"等引导语，直接输出文档\n- 系统会自动保存到 workspace/%s";
constexpr const char* kChapterCallRequest =
    "[系统·章节文档调用] 请产出下一章的完整 Markdown 正文。\n要求：\n- 以 # 第X章 章节标题 开头\n"
    "- 只输出章节正文，不要夹杂任何交流内容\n"
    "- 不要说\"以下是\"\"下面是\"等引导语，直接输出正文\n- 系统会自动保存到 workspace/%s/ "
    "目录下%s";

Event masterMessage(std::string agent, std::string content) {
  Event e;
  e.Type = event::kAgentMessage;
  e.Agent = std::move(agent);
  e.Role = "master";
  e.Content = std::move(content);
  return e;
}

std::string withoutMd(std::string_view name) {
  if (name.ends_with(".md")) name.remove_suffix(3);
  return std::string(name);
}

// The text as a document headed "# <heading>" unless it already has one.
std::string withHeading(std::string_view trimmed, std::string_view heading) {
  if (trimmed.starts_with("# ")) return std::string(trimmed);
  return "# " + std::string(heading) + "\n\n" + std::string(trimmed);
}

}  // namespace

std::string Room::extractChapterFilename(const std::string& text, const std::string& dir) const {
  std::string title = extractTitle(text);
  if (title.empty())
    return Sprintf("第%d章.md", static_cast<int>(listChapterFiles(dir).size()) + 1);
  // No separator survives, so the name is one element inside dir; with its
  // ".md" ending it can be neither "." nor "..".
  for (char& c : title)
    if (c == ' ' || c == '/' || c == '\\') c = '-';
  return title.ends_with(".md") ? title : title + ".md";
}

void Room::masterFileCall(const Context& ctx, std::vector<llm::ChatMessage>& masterMsgs,
                          const ProjectFile& file) {
  if (!master_) return;
  const std::string masterName = master_->config().Name;
  // "./a.md" is known as a.md; a path that would leave the workspace is
  // asked for but never written (below).
  const auto path = CleanRelativeName(file.Path);
  const std::string& name = path ? *path : file.Path;
  const std::string doc = withoutMd(name);
  setStatus(kStatusWorking, masterName, Sprintf("正在编写《%s》...", doc.c_str()));

  std::string request = Sprintf(kFileCallRequest, doc.c_str(), doc.c_str(), name.c_str());
  if (std::string ws = buildWorkspaceContext(); !ws.empty()) request += "\n\n" + ws;
  masterMsgs.push_back(llm::NewMsg("user", request));

  auto result = master_->ChatWithUsage(ctx, masterMsgs, nullptr);
  if (!result) {
    Logf("[room %s] master file call error for %s: %s", Config_.Name.c_str(), file.Path.c_str(),
         result.error().message().c_str());
    emitModelFailure(masterName, result.error());
    return;
  }
  const std::string answer = result->first;
  emitUsage(masterName, result->second);

  // A template path that would leave the workspace is never written.
  if (!path) {
    Logf("[room %s] master file call error for %s: unsafe file name", Config_.Name.c_str(),
         file.Path.c_str());
    return;
  }
  saveWorkspace(*path, withHeading(Trim(answer), doc));

  emitArtifact(masterName, *path, doc);
  storeMessage(masterName, "master", doc, *path, "document");

  masterMsgs.push_back(llm::NewMsg("assistant", answer));
  appendMasterHistory({llm::NewMsg("user", request), llm::NewMsg("assistant", answer)});
  AppendHistory("master", masterName, answer);
}

void Room::masterChapterFileCall(const Context& ctx, std::vector<llm::ChatMessage>& masterMsgs,
                                 const std::string& dir, const std::string& chapterHint) {
  if (!master_) return;
  const std::string masterName = master_->config().Name;
  setStatus(kStatusWorking, masterName, "正在编写章节...");

  std::string written;
  if (auto chapters = listChapterFiles(dir); !chapters.empty()) {
    written = "\n已完成的章节：\n";
    for (const auto& c : chapters) written += "- " + c + "\n";
  }
  std::string request = Sprintf(kChapterCallRequest, dir.c_str(), written.c_str());
  if (!chapterHint.empty()) request += "\n\n你之前的规划：" + chapterHint;
  if (std::string ws = buildWorkspaceContext(); !ws.empty()) request += "\n\n" + ws;
  masterMsgs.push_back(llm::NewMsg("user", request));

  auto result = master_->ChatWithUsage(ctx, masterMsgs, nullptr);
  if (!result) {
    Logf("[room %s] master chapter file call error: %s", Config_.Name.c_str(),
         result.error().message().c_str());
    emitModelFailure(masterName, result.error());
    return;
  }
  const std::string answer = result->first;
  emitUsage(masterName, result->second);

  std::string_view trimmed = Trim(answer);
  const std::string filename = extractChapterFilename(std::string(trimmed), dir);
  const std::string path = dir + "/" + filename;
  const std::string chapter = withoutMd(filename);
  // A chapter directory or name that would leave the workspace is never written.
  if (!SafeJoin(workspaceDir(), path)) {
    Logf("[room %s] master chapter file call error: unsafe file name %s", Config_.Name.c_str(),
         Quote(path).c_str());
    return;
  }
  saveWorkspace(path, withHeading(trimmed, chapter));

  emitArtifact(masterName, path, chapter);
  storeMessage(masterName, "master", chapter, path, "document");

  const std::string notice = "《" + chapter + "》已完成，保存到 " + path + "。";
  Event saved = masterMessage(masterName, notice);
  saved.NoStore = true;  // stored below as a text row
  emit(std::move(saved));
  storeMessage(masterName, "master", notice, {}, "text");

  masterMsgs.push_back(llm::NewMsg("assistant", answer));
  appendMasterHistory({llm::NewMsg("user", request), llm::NewMsg("assistant", answer)});
  AppendHistory("master", masterName, answer);
}

bool Room::masterCallerDecidedIteration(const Context& ctx,
                                        std::vector<llm::ChatMessage>& masterMsgs,
                                        const std::string& skillXML, int iteration,
                                        std::map<std::string, int>& executedMembers) {
  if (!master_) return false;
  const std::string masterName = master_->config().Name;
  const char* room = Config_.Name.c_str();
  if (iteration > 0) setStatus(kStatusThinking, masterName, "正在规划...");
  masterMsgs = compressMessages(std::move(masterMsgs), kMasterTokenBudget);

  auto result = master_->ChatWithUsage(ctx, masterMsgs, [&](std::string_view token) {
    Event e = masterMessage(masterName, std::string(token));
    e.Streaming = true;
    emit(std::move(e));
  });
  if (!result) {
    Logf("[room %s] master chat error: %s", room, result.error().message().c_str());
    emitModelFailure(masterName, result.error());
    return false;
  }
  const std::string reply = result->first;
  emitUsage(masterName, result->second);
  Logf("[room %s] master chat reply (%zu chars): %s...", room, reply.size(),
       std::string(TruncateChars(reply, 100)).c_str());
  emit(masterMessage(masterName, ""));  // the streamed text stands
  storeMessage(masterName, "master", reply, {}, "text");

  masterMsgs.push_back(llm::NewMsg("assistant", reply));
  appendMasterHistory({llm::NewMsg("assistant", reply)});
  AppendHistory("master", masterName, reply);

  // An edit block in the reply.
  if (auto [edited, applied] = applyDocumentEdit(reply); applied) {
    const std::string title = withoutMd(edited);
    emitArtifact(masterName, edited, title);
    storeMessage(masterName, "master", title, edited, "document");
  }

  // The mode is read where each step needs it: the user may switch it while
  // the members work.
  auto build = [this] { return mode() == "build"; };
  const DynamicFileInfo dyn = getDynamicFileInfo();
  const bool masterChapters = !dyn.Dir.empty() && dyn.Owner == masterName;

  // A chapter written straight into the chat is kept as a chapter file.
  if (build() && isDocument(reply) && masterChapters && allStaticFilesDone()) {
    const std::string filename = extractChapterFilename(reply, dyn.Dir);
    const std::string path = dyn.Dir + "/" + filename;
    const std::string chapter = withoutMd(filename);
    if (SafeJoin(workspaceDir(), path)) {
      saveWorkspace(path, withHeading(Trim(reply), chapter));
      emitArtifact(masterName, path, chapter);
      storeMessage(masterName, "master", chapter, path, "document");
      Logf("[room %s] 拦截 master 聊天中的章节内容，保存到 %s", room, path.c_str());
    }
  }

  Assignments assignments;
  for (auto& [name, task] : parseAssignments(reply))
    if (members_.contains(name)) assignments.emplace(name, task);

  // A member runs once per phase within one request.
  for (auto it = assignments.begin(); it != assignments.end();) {
    auto ran = executedMembers.find(it->first);
    if (ran != executedMembers.end()) {
      if (auto target = findMemberTargetFile(it->first); target && target->Phase == ran->second) {
        Logf("[room %s] 跳过重复分配: %s（phase %d 已执行）", room, it->first.c_str(), ran->second);
        it = assignments.erase(it);
        continue;
      }
    }
    ++it;
  }

  // Assignments that jump ahead of the current phase are refused.
  if (!assignments.empty()) {
    auto refused = validatePhaseAssignments(assignments);
    if (refused && !refused->empty()) {
      std::string notice(kPhaseNoticeHead);
      for (const auto& [member, reason] : *refused) {
        notice += Sprintf("- @%s: %s\n", member.c_str(), reason.c_str());
        assignments.erase(member);
      }
      notice += kPhaseNoticeTail;
      emit(masterMessage("system", notice));
      Logf("[room %s] phase 校验阻止了 %d 个任务分配", room, static_cast<int>(refused->size()));
      masterMsgs.push_back(llm::NewMsg("user", notice));
      appendMasterHistory({llm::NewMsg("user", notice)});
    }
  }

  const bool membersRan = !assignments.empty();
  if (membersRan) {
    if (!build()) {
      emit(masterMessage(masterName, std::string(kPlanModeNotice)));
      return false;
    }
    for (const auto& [member, task] : assignments) {
      auto target = findMemberTargetFile(member);
      executedMembers[member] = target ? target->Phase : 0;
    }
    SharedBoard board;
    auto results = runMembersParallel(ctx, assignments, board, skillXML);
    runChallengeRound(ctx, board, skillXML);
    setStatus(kStatusThinking, masterName, "正在审阅成员结果...");

    std::string feedback = "Team results:\n";
    for (const auto& [member, text] : results) feedback += "[" + member + "] " + text + "\n";
    if (std::string b = board.ToContext(); !b.empty()) feedback += "\n\nTeam board:\n" + b;
    if (std::string ws = buildWorkspaceContext(); !ws.empty()) feedback += "\n\n" + ws;
    if (std::string step = buildWorkflowStep(); !step.empty()) feedback = step + "\n\n" + feedback;
    feedback += kReviewRequest;
    if (hasTodoList()) feedback += kTodoReminder;
    masterMsgs.push_back(llm::NewMsg("user", feedback));
    appendMasterHistory({llm::NewMsg("user", feedback)});
    updateTasks(masterMsgs);
  }

  // The master's own files of the phase, or else the next chapter.
  std::vector<ProjectFile> pending = findPendingMasterFiles();
  bool chapterWritten = false;
  const bool buildForDocuments = build();
  if (!pending.empty() && buildForDocuments) {
    for (const auto& file : pending) masterFileCall(ctx, masterMsgs, file);
  } else if (buildForDocuments && masterChapters && allStaticFilesDone()) {
    masterChapterFileCall(ctx, masterMsgs, dyn.Dir, reply);
    chapterWritten = true;
  }

  if (!build()) return false;
  if (chapterWritten) return false;  // one chapter per request
  if (membersRan) return true;
  if (pending.empty()) return false;
  if (std::string step = buildWorkflowStep(); !step.empty()) {
    std::string next = step + std::string(kNextPhaseRequest);
    masterMsgs.push_back(llm::NewMsg("user", next));
    appendMasterHistory({llm::NewMsg("user", next)});
  }
  return true;
}

}  // namespace orv::room
