import { describe, expect, it } from "vitest";
import { BlockRenderer, lexBlocks, renderBlocks } from "./markdown";

const whole = (s: string) => {
  const t = lexBlocks(s);
  return renderBlocks(
    t.filter((x) => x.type !== "space"),
    t.links,
  );
};
const noClean = (h: string) => h;

// Texts whose blocks depend on what follows them.
const SAMPLES: [string, string][] = [
  [
    "headings, paragraphs, lists and a table",
    "# 标题\n\n第一段\n第二行\n\n- a\n- b\n  续行\n\n1. x\n2. y\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n结束",
  ],
  ["fenced code across many fragments", "说明：\n\n```ts\nconst a = 1;\n\nconst b = 2;\n```\n\n后文 `code`"],
  ["a setext heading and a rule", "标题\n===\n\n正文\n\n---\n\n尾"],
  ["a loose list continued after a blank line", "- 一\n\n  一的续段\n- 二\n\n> 引用\n> 两行\n\n完"],
  ["CRLF line ends", "a\r\n\r\n- b\r\n- c\r\n"],
];

describe("BlockRenderer", () => {
  it.each(SAMPLES)("streamed in pieces gives the same HTML as one render: %s", (_name, text) => {
    for (const step of [1, 3, 7]) {
      const r = new BlockRenderer(noClean);
      for (let i = step; i < text.length; i += step) {
        const before = r.done.slice();
        r.update(text.slice(0, i), false);
        // Finished blocks are only ever appended.
        expect(r.done.slice(0, before.length)).toEqual(before);
      }
      r.update(text, true);
      expect(r.done.join("") + r.tail).toBe(whole(text.replace(/\r\n/g, "\n")));
    }
  });

  it("renders only the open block again while text streams", () => {
    const r = new BlockRenderer(noClean);
    const text = Array.from({ length: 50 }, (_, i) => `段落 ${i}`).join("\n\n");
    let renders = 0;
    const counting = new BlockRenderer((h) => (renders++, h));
    for (let i = 10; i <= text.length; i += 10) counting.update(text.slice(0, i), false);
    r.update(text, true);
    // ~50 blocks once each, plus one tail render per update.
    expect(renders).toBeLessThan(50 + text.length / 10 + 5);
    expect(counting.done.length).toBeGreaterThanOrEqual(48);
  });

  it("starts afresh when the text is replaced", () => {
    const r = new BlockRenderer(noClean);
    r.update("# 草稿\n\n旧的内容\n\n更多", false);
    r.update("# 定稿\n\n新内容", true);
    expect(r.done.join("") + r.tail).toBe(whole("# 定稿\n\n新内容"));
  });
});
