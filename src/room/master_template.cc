// The master's strategy with a project template: the master plans and
// assigns; the template decides which member may run in which phase, and
// the system itself asks the master for the files it owns and for the
// chapters of the dynamic series.
#include "base/log.h"
#include "base/safe_name.h"
#include "base/text.h"
#include "room/document_calls.h"
#include "room/documents.h"
#include "room/master_loop.h"
#include "room/output_routing.h"
#include "room/parts.h"
#include "room/turn.h"
#include "room/utils.h"

namespace orv::room {
namespace {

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

class TemplateStrategy : public MasterStrategy {
 public:
  TemplateStrategy(RoomParts& room, Turn& turn) : room_(room), turn_(turn) {}

  void announceIteration(int iteration) override {
    if (iteration > 0) room_.setStatus(kStatusThinking, room_.master()->name(), "正在规划...");
  }

  void recordReply(const Context&, std::vector<llm::ChatMessage>& msgs,
                   const std::string& reply) override {
    const std::string masterName = room_.master()->name();
    const char* roomName = room_.config().Name.c_str();
    Logf("[room %s] master chat reply (%zu chars): %s...", roomName, reply.size(),
         std::string(TruncateChars(reply, 100)).c_str());
    Event closing;  // the streamed text stands
    closing.Type = event::kAgentMessage;
    closing.Agent = masterName;
    closing.Role = "master";
    room_.emit(std::move(closing));
    // The closing event carries no content, so the text is stored from `reply` here.
    room_.storeMessage(masterName, "master", reply, {}, "text");

    msgs.push_back(llm::NewMsg("assistant", reply));
    room_.conversation().appendMasterHistory({llm::NewMsg("assistant", reply)});
    room_.AppendHistory("master", masterName, reply);

    // An edit block in the reply.
    if (auto [edited, applied] = applyDocumentEdit(room_, reply); applied) {
      const std::string title = withoutMd(edited);
      // An applied edit is announced as an artifact and stored as a "document" row of its own,
      // after the text row of the reply.
      room_.emitArtifact(masterName, edited, title);
      room_.storeMessage(masterName, "master", title, edited, "document");
    }

    // Looked up anew for each reply and kept for finish() of the same iteration, so recordReply
    // must run first. masterChapters_ holds only when a dynamic directory is set and this master
    // is its owner.
    dyn_ = room_.project().getDynamicFileInfo();
    masterChapters_ = !dyn_.Dir.empty() && dyn_.Owner == masterName;

    // A chapter written straight into the chat is kept as a chapter file.
    if (room_.conversation().mode() == "build" && isDocument(reply) && masterChapters_ &&
        room_.project().allStaticFilesDone()) {
      const std::string filename = extractChapterFilename(room_, reply, dyn_.Dir);
      // The path is relative to the workspace: directory "chapters" and file name "03.md" give
      // "chapters/03.md".
      const std::string path = dyn_.Dir + "/" + filename;
      const std::string chapter = withoutMd(filename);
      // The chapter row is stored only when SafeJoin accepts the path and the save succeeds.
      // Otherwise the reply remains an ordinary chat message.
      if (SafeJoin(room_.workspace().dir(), path) &&
          room_.saveDocument(masterName, path, withHeading(Trim(reply), chapter), chapter)) {
        room_.storeMessage(masterName, "master", chapter, path, "document");
        Logf("[room %s] 拦截 master 聊天中的章节内容，保存到 %s", roomName, path.c_str());
      }
    }
  }

  void filterAssignments(std::vector<llm::ChatMessage>& msgs, Assignments& assignments) override {
    const char* roomName = room_.config().Name.c_str();
    // A member runs once per phase within one request.
    for (auto it = assignments.begin(); it != assignments.end();) {
      // executedMembers maps a member to the phase it last ran in. With phase 1 recorded, a member
      // whose target file is still in phase 1 is skipped, while one whose target has moved to
      // phase 2 may run again. A member without a target file is not skipped here.
      auto ran = turn_.executedMembers().find(it->first);
      if (ran != turn_.executedMembers().end()) {
        if (auto target = room_.project().findMemberTargetFile(it->first);
            target && target->Phase == ran->second) {
          Logf("[room %s] 跳过重复分配: %s（phase %d 已执行）", roomName, it->first.c_str(),
               ran->second);
          Event skipped;
          skipped.Type = event::kAssignmentSkipped;
          skipped.Agent = it->first;
          skipped.Content = std::to_string(ran->second);
          room_.emit(std::move(skipped));
          // erase returns the next entry, so the ++it at the end of the loop must be bypassed.
          it = assignments.erase(it);
          continue;
        }
      }
      ++it;
    }
    if (assignments.empty()) return;

    // Assignments that jump ahead of the current phase are refused.
    auto refused = room_.project().validatePhaseAssignments(assignments);
    // A missing or empty result means nothing was refused, and the assignments stay as they are.
    if (!refused || refused->empty()) return;
    std::string notice(kPhaseNoticeHead);
    for (const auto& [member, reason] : *refused) {
      notice += Sprintf("- @%s: %s\n", member.c_str(), reason.c_str());
      // Only the refused entries go; the others still run in this iteration.
      assignments.erase(member);
    }
    notice += kPhaseNoticeTail;
    Event e;
    e.Type = event::kAgentMessage;
    e.Agent = "system";
    e.Role = "master";
    e.Content = notice;
    room_.emit(std::move(e));
    Logf("[room %s] phase 校验阻止了 %d 个任务分配", roomName, static_cast<int>(refused->size()));
    // The master hears the refusal as a user message, ahead of any team results of this iteration,
    // so it can plan around the phase. When everything was refused no member runs, and finish()
    // decides whether the master is called again.
    msgs.push_back(llm::NewMsg("user", notice));
    room_.conversation().appendMasterHistory({llm::NewMsg("user", notice)});
  }

  void membersStarting(const Assignments& assignments) override {
    for (const auto& [member, task] : assignments) {
      auto target = room_.project().findMemberTargetFile(member);
      // Noted before the run, so a member whose run fails still counts as having run in this
      // phase. Without a target file the phase is 0, which filterAssignments does not compare.
      turn_.executedMembers()[member] = target ? target->Phase : 0;
    }
  }

  // The order is the workflow step, the results, the board, the workspace and last the request to
  // review. Empty blocks are left out together with their headings.
  std::string teamFeedback(const std::map<std::string, std::string>& results,
                           const SharedBoard& board) override {
    std::string feedback = "Team results:\n";
    for (const auto& [member, text] : results) feedback += "[" + member + "] " + text + "\n";
    if (std::string b = board.ToContext(); !b.empty()) feedback += "\n\nTeam board:\n" + b;
    if (std::string ws = room_.workspace().PromptBlock(); !ws.empty()) feedback += "\n\n" + ws;
    if (std::string step = room_.project().buildWorkflowStep(); !step.empty())
      feedback = step + "\n\n" + feedback;
    feedback += kReviewRequest;
    if (room_.workspace().HasTodoList()) feedback += kTodoReminder;
    return feedback;
  }

  bool finish(const Context& ctx, std::vector<llm::ChatMessage>& msgs, const std::string& reply,
              bool membersRan) override {
    // The mode is read where each step needs it: the user may switch it
    // while the members or the document calls work.
    const bool buildForDocuments = room_.conversation().mode() == "build";
    // The master's own files of the phase, or else the next chapter.
    std::vector<ProjectFile> pending = room_.project().findPendingMasterFiles();
    // Once set, this ends the request even if members ran in the same iteration.
    bool chapterWritten = false;
    if (!pending.empty() && buildForDocuments) {
      // Pending files come before chapters: while one is pending, no chapter is asked for in this
      // iteration.
      for (const auto& file : pending) masterFileCall(room_, turn_, ctx, msgs, file);
    } else if (buildForDocuments && masterChapters_ && room_.project().allStaticFilesDone()) {
      // Gets the directory found by recordReply and the reply itself, which may already have been
      // kept as a chapter there.
      masterChapterFileCall(room_, turn_, ctx, msgs, dyn_.Dir, reply);
      chapterWritten = true;
    }

    // A switch away from build during the calls ends the request here, before another master call
    // is made.
    if (room_.conversation().mode() != "build") return false;
    if (chapterWritten) return false;  // one chapter per request
    if (membersRan) return true;
    // `pending` is the list from before the calls, so this asks whether the master had files to
    // write, not whether some are left. With no files and no member results there is nothing to go
    // on with.
    if (pending.empty()) return false;
    if (std::string step = room_.project().buildWorkflowStep(); !step.empty()) {
      std::string next = step + std::string(kNextPhaseRequest);
      msgs.push_back(llm::NewMsg("user", next));
      room_.conversation().appendMasterHistory({llm::NewMsg("user", next)});
    }
    // Goes on even without a workflow step; then the master is called again with no new request
    // added here.
    return true;
  }

 private:
  RoomParts& room_;
  Turn& turn_;
  DynamicFileInfo dyn_;
  bool masterChapters_ = false;
};

}  // namespace

std::unique_ptr<MasterStrategy> NewTemplateStrategy(RoomParts& room, Turn& turn) {
  return std::make_unique<TemplateStrategy>(room, turn);
}

}  // namespace orv::room
