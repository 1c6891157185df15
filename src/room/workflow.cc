// The master's document calls of a project template: the system itself asks
// the master for the files it owns and for the chapters of the dynamic
// series.
#include "base/log.h"
#include "base/safe_name.h"
#include "base/text.h"
#include "room/conversation_budget.h"
#include "room/document_calls.h"
#include "room/documents.h"
#include "room/parts.h"
#include "room/turn.h"
#include "room/utils.h"
#include "trace/span.h"

namespace orv::room {
namespace {

constexpr const char* kFileCallRequest =
    "[系统·文档调用] 现在请产出文件《%s》的完整 Markdown 正文。\n要求：\n- 以 # %s 开头\n"
    "- 只输出文档正文，不要夹杂任何交流内容\n"
    "- 不要说\"以下是\"\"下面是\"等引导语，直接输出文档\n- 系统会自动保存到 workspace/%s";
constexpr const char* kChapterCallRequest =
    "[系统·章节文档调用] 请产出下一章的完整 Markdown 正文。\n要求：\n- 以 # 第X章 章节标题 开头\n"
    "- 只输出章节正文，不要夹杂任何交流内容\n"
    "- 不要说\"以下是\"\"下面是\"等引导语，直接输出正文\n- 系统会自动保存到 workspace/%s/ "
    "目录下%s";

}  // namespace

std::string extractChapterFilename(const RoomParts& room, const std::string& text,
                                   const std::string& dir) {
  std::string title = extractTitle(text);
  if (title.empty())
    return Sprintf("第%d章.md", static_cast<int>(room.project().listChapterFiles(dir).size()) + 1);
  // No separator survives, so the name is one element inside dir; with its
  // ".md" ending it can be neither "." nor "..".
  for (char& c : title)
    if (c == ' ' || c == '/' || c == '\\') c = '-';
  return fitFileName(title);
}

void masterFileCall(RoomParts& room, Turn& turn, const Context& ctx,
                    std::vector<llm::ChatMessage>& masterMsgs, const ProjectFile& file) {
  if (!room.master()) return;
  const std::string masterName = room.master()->config().Name;
  // "./a.md" is known as a.md; a path that would leave the workspace is
  // asked for but never written (below).
  const auto path = CleanRelativeName(file.Path);
  const std::string& name = path ? *path : file.Path;
  const std::string doc = withoutMd(name);
  trace::Span span("document", name, masterName);
  room.setStatus(kStatusWorking, masterName, Sprintf("正在编写《%s》...", doc.c_str()));

  std::string request = Sprintf(kFileCallRequest, doc.c_str(), doc.c_str(), name.c_str());
  if (std::string ws = room.workspace().PromptBlock(); !ws.empty()) request += "\n\n" + ws;
  masterMsgs.push_back(llm::NewMsg("user", request));

  auto result = turn.calls().Chat(ctx, *room.master(), masterName, masterMsgs, nullptr,
                                  "master file call error for " + file.Path);
  if (!result) return;
  const std::string answer = std::move(*result);

  // A template path that would leave the workspace is never written.
  if (!path) {
    Logf("[room %s] master file call error for %s: unsafe file name", room.config().Name.c_str(),
         file.Path.c_str());
    return;
  }
  if (!room.saveDocument(masterName, *path, withHeading(Trim(answer), doc), doc)) return;
  room.storeMessage(masterName, "master", doc, *path, "document");
  turn.calls().noticeCutOff(masterName);

  masterMsgs.push_back(llm::NewMsg("assistant", answer));
  room.conversation().appendMasterHistory(
      {llm::NewMsg("user", request), llm::NewMsg("assistant", answer)});
  room.AppendHistory("master", masterName, answer);
}

void masterChapterFileCall(RoomParts& room, Turn& turn, const Context& ctx,
                           std::vector<llm::ChatMessage>& masterMsgs, const std::string& dir,
                           const std::string& chapterHint) {
  if (!room.master()) return;
  const std::string masterName = room.master()->config().Name;
  trace::Span span("chapter", dir, masterName);
  room.setStatus(kStatusWorking, masterName, "正在编写章节...");

  std::string written;
  if (auto chapters = room.project().listChapterFiles(dir); !chapters.empty()) {
    written = "\n已完成的章节：\n";
    for (const auto& c : chapters) written += "- " + c + "\n";
  }
  std::string request = Sprintf(kChapterCallRequest, dir.c_str(), written.c_str());
  if (!chapterHint.empty()) request += "\n\n你之前的规划：" + chapterHint;
  if (std::string ws = room.workspace().PromptBlock(); !ws.empty()) request += "\n\n" + ws;
  masterMsgs.push_back(llm::NewMsg("user", request));

  auto result = turn.calls().Chat(ctx, *room.master(), masterName, masterMsgs, nullptr,
                                  "master chapter file call error");
  if (!result) return;
  const std::string answer = std::move(*result);

  std::string_view trimmed = Trim(answer);
  const std::string filename = extractChapterFilename(room, std::string(trimmed), dir);
  const std::string path = dir + "/" + filename;
  const std::string chapter = withoutMd(filename);
  // A chapter directory or name that would leave the workspace is never written.
  if (!SafeJoin(room.workspace().dir(), path)) {
    Logf("[room %s] master chapter file call error: unsafe file name %s",
         room.config().Name.c_str(), Quote(path).c_str());
    return;
  }
  if (!room.saveDocument(masterName, path, withHeading(trimmed, chapter), chapter)) return;
  room.storeMessage(masterName, "master", chapter, path, "document");

  const std::string notice = "《" + chapter + "》已完成，保存到 " + path + "。";
  Event saved = AgentMessage(masterName, "master", notice);
  saved.NoStore = true;  // stored below as a text row
  room.emit(std::move(saved));
  room.storeMessage(masterName, "master", notice, {}, "text");
  turn.calls().noticeCutOff(masterName);

  masterMsgs.push_back(llm::NewMsg("assistant", answer));
  room.conversation().appendMasterHistory(
      {llm::NewMsg("user", request), llm::NewMsg("assistant", answer)});
  room.AppendHistory("master", masterName, answer);
}

}  // namespace orv::room
