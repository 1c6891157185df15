"""A team with a project template: phases decide who may work, the master's own
files and the chapters are written by document calls, against the fake model."""
import os
import unittest

from harness import FakeLLM, Server, model_agent_md, write
from test_conversation import collect_until_pending, rows

ROOM = "novel-room"

TEAM_MD = """---
name: novel
description: 写作团队
---
# 写作团队

负责把一个想法写成小说。

```project-template
workspace/
├── 大纲.md @planner phase:1
├── 设定.md @boss phase:1
├── 人物.md @writer phase:2
├── 审校.md @editor phase:3
├── chapters/
│   └── ... @boss phase:3
```
"""

NOTICE = ("[系统] 以下任务被阻止，因为前置阶段尚未完成：\n"
          "- @editor: 《审校.md》属于 phase:3，但 phase:1 还有未完成文件：大纲.md(@planner)、设定.md(@boss)\n"
          "\n请先完成当前阶段的工作，再推进下一阶段。")

# Memory updates first: their requests quote the user's message.
MEMORY_RULES = [
    {"last_contains": "总结核心经验", "content": "SKIP"},
    {"system_contains": "你是一个团队成员，总结工作经验。", "content": "SKIP"},
]

RULES = MEMORY_RULES + [
    # The master's document calls.
    {"model": "fake-boss", "last_contains": "[系统·章节文档调用]", "times": 1,
     "content": "# 第1章 启程\n\n第一章正文。"},
    {"model": "fake-boss", "last_contains": "[系统·章节文档调用]", "times": 1,
     "content": "第二章只有正文，没有标题。"},
    {"model": "fake-boss", "last_contains": "[系统·文档调用] 现在请产出文件《设定》",
     "content": "# 设定\n\n世界观设定正文"},
    # The master's plan, step by step.
    {"model": "fake-boss", "last_contains": "[writer] 《人物》已完成", "content": "@editor 审校全文"},
    {"model": "fake-boss", "last_contains": "世界观设定正文",
     "content": "第二阶段：\n@planner 再改一遍大纲\n@writer 写人物小传"},
    {"model": "fake-boss", "last_contains": "继续写下一章", "content": "接下来写第二章：风起。"},
    {"model": "fake-boss", "last_contains": "开始写小说",
     "content": "第一阶段安排：\n@planner 写故事大纲\n@editor 提前审校"},
    # The members.
    {"model": "fake-planner", "content": "大纲正文"},
    {"model": "fake-writer", "content": "人物正文"},
    {"model": "fake-editor", "content": "审校意见"},
]


class TemplateTeam:
    """Room ROOM bound to team "novel": master boss, members planner, writer, editor."""

    def __init__(self, fake, team_md=TEAM_MD):
        self.s = Server()
        for name in ("boss", "planner", "writer", "editor"):
            write(self.s.path("agents", "novel", name, "AGENT.md"),
                  model_agent_md(name, fake.base_url, name + " 的职责"))
        write(self.s.path("agents", "novel", "TEAM.md"), team_md)
        write(self.s.path("rooms", ROOM, "room.md"),
              "---\nname: %s\ntype: project\nmaster: boss\nmembers:\n  - planner\n  - writer\n"
              "  - editor\nteam: novel\n---\n" % ROOM)

    def __enter__(self):
        self.s.start()
        return self

    def __exit__(self, *exc):
        self.s.stop()

    def ws_path(self, *parts):
        return self.s.path("rooms", ROOM, "workspace", *parts)

    def read(self, *parts):
        with open(self.ws_path(*parts), encoding="utf-8") as f:
            return f.read()

    def files_outside_workspace(self):
        """Files under the data directories written by the request (not config, history, db)."""
        out = []
        for base in ("rooms",):
            for root, _, files in os.walk(self.s.path(base)):
                for name in files:
                    rel = os.path.relpath(os.path.join(root, name), self.s.path())
                    parts = rel.split(os.sep)
                    if parts[:3] == ["rooms", ROOM, "workspace"] or parts[:3] == ["rooms", ROOM, "history"]:
                        continue
                    if name in ("room.md", "AGENT.md", "TEAM.md", "tasks.md"):
                        continue
                    out.append(rel)
        for name in os.listdir(self.s.path()):
            if name not in ("rooms", "agents", "skills", "users", "teams") and not name.startswith("data.db"):
                out.append(name)
        return sorted(out)


def of(events, kind, **kw):
    return [e for e in events if e["type"] == kind and all(e.get(k) == v for k, v in kw.items())]


def chat_requests(fake, model):
    """The model's requests other than memory updates, oldest first."""
    out = []
    for r in fake.requests():
        body = r["body"]
        if body["model"] != model:
            continue
        msgs = body["messages"]
        if "总结核心经验" in msgs[-1]["content"] or msgs[0]["content"] == "你是一个团队成员，总结工作经验。":
            continue
        out.append(msgs)
    return out


class TemplateWorkflowTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLLM(RULES)

    def tearDown(self):
        self.fake.stop()

    def test_phases_master_files_and_chapters(self):
        with TemplateTeam(self.fake) as t:
            self.assertTrue(t.s.wait_log("[room %s] 已加载项目模板，包含 6 个文件定义" % ROOM))
            c = t.s.ws(ROOM)
            resuming = t.s.ws(ROOM + "?since=0")
            c.send({"type": "set_mode", "mode": "build"})
            c.expect(lambda e: e["type"] == "mode_change")
            c.send({"type": "user_message", "content": "开始写小说，主题是远行"})
            events = collect_until_pending(c, timeout=60)
            # A client that resumes also hears of the skipped assignment.
            skipped = of(collect_until_pending(resuming, timeout=60), "assignment_skipped")
            self.assertEqual([(e["agent"], e["content"]) for e in skipped], [("planner", "1")])
            self.assertEqual(of(events, "assignment_skipped"), [])

            # Phase 1: the planner's file and the master's file (by a document call).
            self.assertEqual(t.read("大纲.md"), "# 大纲\n\n大纲正文")
            self.assertEqual(t.read("设定.md"), "# 设定\n\n世界观设定正文")
            # Phase 2 and 3, then the first chapter ended the request.
            self.assertEqual(t.read("人物.md"), "# 人物\n\n人物正文")
            self.assertEqual(t.read("审校.md"), "# 审校\n\n审校意见")
            self.assertEqual(sorted(os.listdir(t.ws_path("chapters"))), ["第1章-启程.md"])
            self.assertEqual(t.read("chapters", "第1章-启程.md"), "# 第1章 启程\n\n第一章正文。")

            # The jump to phase 3 was refused; the repeated planner run was skipped.
            self.assertEqual([e["content"] for e in of(events, "agent_message", agent="system")], [NOTICE])
            self.assertEqual([(e["from"], e["to"]) for e in of(events, "task_assign")],
                             [("boss", "planner"), ("boss", "writer"), ("boss", "editor")])
            self.assertIn("[room %s] phase 校验阻止了 1 个任务分配" % ROOM, t.s.log())
            self.assertIn("[room %s] 跳过重复分配: planner（phase 1 已执行）" % ROOM, t.s.log())
            self.assertTrue(of(events, "room_status", status="working", active_agent="boss",
                               action="正在编写《设定》..."))
            self.assertTrue(of(events, "room_status", status="working", active_agent="boss",
                               action="正在编写章节..."))
            self.assertEqual(sorted((e["agent"], e["filename"]) for e in of(events, "artifact")),
                             [("boss", "chapters/第1章-启程.md"), ("boss", "设定.md"),
                              ("editor", "审校.md"), ("planner", "大纲.md"), ("writer", "人物.md")])
            chapter_notice = "《第1章-启程》已完成，保存到 chapters/第1章-启程.md。"
            self.assertEqual(len(of(events, "agent_message", agent="boss", content=chapter_notice)), 1)

            # Stored rows: documents of the master, the phase notice, the chapter notice.
            stored = [(r[1], r[2], r[3], r[4], r[7]) for r in rows(t.s, ROOM)]
            self.assertIn(("boss", "master", "设定", "设定.md", "document"), stored)
            self.assertIn(("boss", "master", "第1章-启程", "chapters/第1章-启程.md", "document"), stored)
            self.assertIn(("system", "master", NOTICE, None, "text"), stored)
            self.assertEqual(stored.count(("boss", "master", chapter_notice, None, "text")), 1)
            self.assertIn(("planner", "member", "大纲", "大纲.md", "document"), stored)

            # What the fake model was asked.
            boss = chat_requests(self.fake, "fake-boss")
            self.assertEqual(len(boss), 5)  # plan, 设定 call, two plans, chapter call
            system = boss[0][0]["content"]
            self.assertIn("<project_template>\n项目文件结构（系统自动管理文件保存）：\n\n", system)
            self.assertIn("  设定.md  @boss  phase:1 ← 你负责\n", system)
            self.assertIn("  ... @boss phase:3 (动态扩展)\n", system)
            doc_call = boss[1][-1]["content"]
            self.assertTrue(doc_call.startswith(
                "[系统·文档调用] 现在请产出文件《设定》的完整 Markdown 正文。\n要求：\n- 以 # 设定 开头\n"
                "- 只输出文档正文，不要夹杂任何交流内容\n- 不要说\"以下是\"\"下面是\"等引导语，直接输出文档\n"
                "- 系统会自动保存到 workspace/设定.md\n\n<workspace_files>\n"), doc_call)
            feedback = boss[1][-2]["content"]
            self.assertTrue(feedback.startswith("<workflow_progress>\n已完成的文件：\n  [done] 大纲.md\n"),
                            feedback)
            self.assertIn("\n\nTeam results:\n[planner] 《大纲》已完成，@master 请查阅。\n", feedback)
            self.assertEqual([m["content"] for m in boss[1] if m["content"] == NOTICE], [NOTICE])
            # Once every static file exists the workflow block turns to the chapters.
            self.assertIn("<next_action>\n当前阶段：phase 3 — 章节写作\n负责人：boss\n"
                          "系统将自动发起章节文档调用，你不需要在回复中输出章节正文。\n", boss[4][-2]["content"])
            chapter_call = boss[4][-1]["content"]
            self.assertTrue(chapter_call.startswith("[系统·章节文档调用] 请产出下一章的完整 Markdown 正文。"))
            self.assertIn("- 系统会自动保存到 workspace/chapters/ 目录下\n\n你之前的规划：@editor 审校全文",
                          chapter_call)
            planner = chat_requests(self.fake, "fake-planner")
            self.assertEqual(len(planner), 1)
            self.assertIn("<file_output target=\"大纲.md\">", planner[0][-1]["content"])
            self.assertEqual(len(chat_requests(self.fake, "fake-writer")), 1)
            self.assertEqual(len(chat_requests(self.fake, "fake-editor")), 1)

            # Every static file exists: the next request ends with exactly one new chapter.
            self.fake.reset()
            c.send({"type": "user_message", "content": "继续写下一章吧"})
            events = collect_until_pending(c, timeout=60)
            self.assertEqual(sorted(os.listdir(t.ws_path("chapters"))), ["第1章-启程.md", "第2章.md"])
            self.assertEqual(t.read("chapters", "第2章.md"), "# 第2章\n\n第二章只有正文，没有标题。")
            boss = chat_requests(self.fake, "fake-boss")
            self.assertEqual(len(boss), 2)
            self.assertIn("\n已完成的章节：\n- 第1章-启程.md\n\n\n你之前的规划：接下来写第二章：风起。",
                          boss[1][-1]["content"])
            self.assertFalse(of(events, "task_assign"))
            self.assertEqual([e["filename"] for e in of(events, "artifact")], ["chapters/第2章.md"])
            self.assertEqual(t.files_outside_workspace(), [])
            c.close()


BAD_TEAM_MD = """---
name: novel
---
```project-template
这不是模板行
├──
@@@ phase:abc
│
├── 设定.md @boss phase:1
├── 大纲.md @planner phase:99999999999999999999
├── chapters/
│   └── ... @boss phase:2
```
"""

BAD_RULES = MEMORY_RULES + [
    {"model": "fake-boss", "last_contains": "[系统·章节文档调用]",
     "content": "# ../../../逃逸/第1章 a\\b\n\n正文"},
    {"model": "fake-boss", "last_contains": "[系统·文档调用]", "content": ""},
    {"model": "fake-boss", "last_contains": "文档已完成。请继续推进下一阶段。", "content": "@planner 写大纲"},
    {"model": "fake-boss", "content": "@planner 写大纲"},
    {"model": "fake-planner", "content": "大纲正文"},
]


class BadTemplateInputTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLLM(BAD_RULES)

    def tearDown(self):
        self.fake.stop()

    def test_garbage_lines_huge_phases_empty_documents_and_unsafe_titles(self):
        with TemplateTeam(self.fake, BAD_TEAM_MD) as t:
            # Garbage lines are ignored; the four real entries remain.
            self.assertTrue(t.s.wait_log("[room %s] 已加载项目模板，包含 4 个文件定义" % ROOM))
            c = t.s.ws(ROOM)
            c.send({"type": "set_mode", "mode": "build"})
            c.expect(lambda e: e["type"] == "mode_change")
            c.send({"type": "user_message", "content": "开始工作，先把设定写好"})
            events = collect_until_pending(c, timeout=60)

            # The huge phase is clamped: planner waits for phase 1 to finish.
            notices = [e["content"] for e in of(events, "agent_message", agent="system")]
            self.assertEqual(notices, [
                "[系统] 以下任务被阻止，因为前置阶段尚未完成：\n"
                "- @planner: 《大纲.md》属于 phase:2147483647，但 phase:1 还有未完成文件：设定.md(@boss)\n"
                "\n请先完成当前阶段的工作，再推进下一阶段。"])
            # The empty document answer still gives the file its heading.
            self.assertEqual(t.read("设定.md"), "# 设定\n\n")
            boss = chat_requests(self.fake, "fake-boss")
            self.assertIn("当前阶段：phase 2147483647\n", boss[2][-1]["content"])
            self.assertTrue(boss[2][-1]["content"].endswith(
                "\n\n文档已完成。请继续推进下一阶段。\n注意：简短回复，不要重复之前说过的内容。"))
            self.assertEqual(t.read("大纲.md"), "# 大纲\n\n大纲正文")
            # The chapter title's separators and ".." stay inside the chapter directory.
            self.assertEqual(os.listdir(t.ws_path("chapters")), ["..-..-..-逃逸-第1章-a-b.md"])
            self.assertEqual(t.read("chapters", "..-..-..-逃逸-第1章-a-b.md"),
                             "# ../../../逃逸/第1章 a\\b\n\n正文")
            self.assertEqual(sorted(os.listdir(t.ws_path())), ["chapters", "大纲.md", "设定.md"])
            self.assertEqual(t.files_outside_workspace(), [])
            c.close()
            self.assertFalse(os.path.exists(t.s.path("逃逸")))
            self.assertFalse(os.path.exists(t.s.path("rooms", "逃逸")))


UNSAVABLE_TEAM_MD = """---
name: novel
description: 写作团队
---
```project-template
workspace/
├── 方案\\附录.md @planner phase:1
├── 人物.md @writer phase:2
```
"""


class UnsavableTemplateNameTest(unittest.TestCase):
    """A template file that can never be saved is named once and holds no phase."""

    def setUp(self):
        self.fake = FakeLLM(MEMORY_RULES + [
            {"model": "fake-boss", "last_contains": "开始", "content": "@writer 写人物小传"},
            {"model": "fake-boss", "content": "好的"},
            {"model": "fake-writer", "content": "人物正文"},
        ])

    def tearDown(self):
        self.fake.stop()

    def test_named_once_and_the_next_phase_runs(self):
        notice = "项目模板中的文件名无法保存，已不计入阶段完成：方案\\附录.md(@planner)"
        with TemplateTeam(self.fake, UNSAVABLE_TEAM_MD) as t:
            self.assertTrue(t.s.wait_log(
                "[room %s] 项目模板中的文件名无法保存，不计入阶段完成: 方案\\附录.md(@planner)" % ROOM))
            c = t.s.ws(ROOM)
            c.send({"type": "set_mode", "mode": "build"})
            c.expect(lambda e: e["type"] == "mode_change")
            c.send({"type": "user_message", "content": "开始写人物"})
            events = collect_until_pending(c, timeout=60)
            said = [e["content"] for e in of(events, "agent_message", agent="system")]
            self.assertEqual(said, [notice])
            # Phase 1 holds nothing back: the writer of phase 2 works.
            self.assertEqual([e["to"] for e in of(events, "task_assign")], ["writer"])
            self.assertEqual(t.read("人物.md"), "# 人物\n\n人物正文")
            c.send({"type": "user_message", "content": "再看看"})
            events = collect_until_pending(c, timeout=60)
            self.assertEqual(of(events, "agent_message", agent="system"), [])
            stored = [r for r in rows(t.s, ROOM) if r[1] == "system"]
            self.assertEqual([(r[2], r[3]) for r in stored], [("master", notice)])


if __name__ == "__main__":
    unittest.main()
