// The master's strategy without a project template: the documents of a
// reply are saved from the reply itself (an edit block, or its "# "
// sections), and the reply shown is replaced by a short note when some were.
#include "base/log.h"
#include "base/text.h"
#include "room/documents.h"
#include "room/master_loop.h"
#include "room/output_routing.h"
#include "room/parts.h"
#include "room/utils.h"

namespace orv::room {
namespace {

constexpr std::string_view kDocumentsSavedFeedback =
    "文档已保存到 workspace。请根据工作流程，用 @成员名 分配下一步任务。不要重复输出文档内容。";

class PlainStrategy : public MasterStrategy {
 public:
  explicit PlainStrategy(RoomParts& room) : room_(room) {}

  // The first iteration leaves the status as it was set before the loop.
  void announceIteration(int iteration) override {
    if (iteration > 0) room_.setStatus(kStatusWorking, room_.master()->name(), "正在编写文档...");
  }

  void recordReply(const Context&, std::vector<llm::ChatMessage>& msgs,
                   const std::string& reply) override {
    const std::string masterName = room_.master()->name();
    Logf("[room %s] master reply (%zu chars): %s...", room_.config().Name.c_str(), reply.size(),
         std::string(TruncateChars(reply, 100)).c_str());

    // Documents: an edit block, or the "# " sections of the reply.
    saved_ = 0;
    // Two texts part ways here: `recorded` is what the room shows and stores, `reply` is what the
    // model sees later. For an edit of "plan.md" doc becomes "plan" and recorded "已更新《plan》";
    // without an applied edit recorded stays the full reply.
    std::string recorded = reply;
    if (auto [edited, applied] = applyDocumentEdit(room_, reply); applied) {
      std::string doc = edited;
      if (doc.ends_with(".md")) doc.resize(doc.size() - 3);
      recorded = "已更新《" + doc + "》";
      saved_ = 1;
    } else {
      // Only reached when no edit block was applied. A section that cannot be saved is passed over
      // without being counted, and the remaining ones are still tried.
      for (const std::string& document : splitDocuments(reply)) {
        std::string title = extractTitle(document);
        std::string file = titleToFilename(title, masterName, room_.now());
        if (!room_.saveDocument(masterName, file, document, title)) continue;
        ++saved_;
      }
    }

    Event closing;
    closing.Type = event::kAgentMessage;
    closing.Agent = masterName;
    closing.Role = "master";
    // When something was saved the closing event replaces the streamed text with `recorded`.
    // NoStore is set because storeMessage below writes the row; otherwise the event closes the
    // stream with empty content.
    if (saved_ > 0) {
      closing.Content = recorded;
      closing.Action = "replace";
      closing.NoStore = true;
    }
    room_.emit(std::move(closing));
    if (!recorded.empty()) room_.storeMessage(masterName, "master", recorded);

    // The model gets its full reply back, not the short note, so it still knows what it wrote.
    msgs.push_back(llm::NewMsg("assistant", reply));
    room_.conversation().appendMasterHistory({llm::NewMsg("assistant", reply)});
    room_.AppendHistory("master", masterName, reply);
  }

  void filterAssignments(std::vector<llm::ChatMessage>&, Assignments&) override {}
  void membersStarting(const Assignments&) override {}

  std::string teamFeedback(const std::map<std::string, std::string>& results,
                           const SharedBoard&) override {
    std::string feedback = "Team results:\n";
    for (const auto& [name, text] : results) feedback += "[" + name + "] " + text + "\n";
    // The file list is read after the members have run, so it includes what they have just saved.
    if (auto files = room_.workspace().List(); !files.empty()) {
      feedback += "\n\n当前产出物文件：\n";
      for (const auto& f : files) feedback += "- " + f + "\n";
    }
    return feedback + "\n\n请审查结果并决定下一步行动。";
  }

  // Member results need an answer, so the loop goes on after them. Saved documents alone go on
  // only in build mode, with a message telling the master to assign the next task. A reply with
  // neither, such as a plain answer to a question, ends the request.
  bool finish(const Context&, std::vector<llm::ChatMessage>& msgs, const std::string&,
              bool membersRan) override {
    if (membersRan) return true;
    // Relies on saved_ from recordReply of the same iteration, which resets it to 0 for each
    // reply.
    if (saved_ > 0 && room_.conversation().mode() == "build") {
      msgs.push_back(llm::NewMsg("user", std::string(kDocumentsSavedFeedback)));
      room_.conversation().appendMasterHistory(
          {llm::NewMsg("user", std::string(kDocumentsSavedFeedback))});
      return true;
    }
    return false;
  }

 private:
  RoomParts& room_;
  int saved_ = 0;  // documents of the current reply
};

}  // namespace

std::unique_ptr<MasterStrategy> NewPlainStrategy(RoomParts& room, Turn&) {
  return std::make_unique<PlainStrategy>(room);
}

}  // namespace orv::room
