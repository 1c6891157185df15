// Markdown for untrusted text (model output, workspace documents): rendered by
// marked, then cleaned by DOMPurify so no script, handler or javascript: link
// survives. Links open in a new tab without access to this page.
//
// A streamed reply is rendered block by block (BlockRenderer): top-level
// blocks that can no longer change are rendered and cleaned once, only the
// open block at the end is rendered again as text arrives.

import DOMPurify from "dompurify";
import { Marked, type Token, type TokensList } from "marked";

const md = new Marked({ gfm: true, breaks: true, async: false });
// Task-list boxes as plain marks: no form controls in rendered text.
md.use({
  renderer: {
    checkbox({ checked }: { checked: boolean }) {
      return checked ? '<span class="cb on">☑</span> ' : '<span class="cb">☐</span> ';
    },
  },
});

let hooked = false;
function hook() {
  if (hooked) return;
  hooked = true;
  DOMPurify.addHook("afterSanitizeAttributes", (node) => {
    if (node.tagName === "A") {
      const href = node.getAttribute("href") ?? "";
      if (href && !/^(https?:|mailto:|#)/i.test(href)) node.removeAttribute("href");
      node.setAttribute("target", "_blank");
      node.setAttribute("rel", "noopener noreferrer nofollow");
    }
    if (node.tagName === "IMG") {
      const src = node.getAttribute("src") ?? "";
      if (!/^(https?:|data:image\/)/i.test(src)) node.removeAttribute("src");
      node.setAttribute("loading", "lazy");
    }
  });
}

const FORBID_TAGS = [
  "style",
  "form",
  "input",
  "button",
  "textarea",
  "select",
  "option",
  "iframe",
  "object",
  "embed",
  "link",
  "meta",
  "base",
  "svg",
  "math",
];

export function sanitize(html: string): string {
  hook();
  return DOMPurify.sanitize(html, { FORBID_TAGS, FORBID_ATTR: ["style"], ALLOW_DATA_ATTR: false });
}

export function renderMarkdown(src: string): string {
  return sanitize(md.parse(src) as string);
}

/** The top-level blocks of a text; their `raw` texts put together give the text. */
export function lexBlocks(src: string): TokensList {
  return md.lexer(src);
}

/** HTML of some top-level blocks (with the link definitions of their text). */
export function renderBlocks(tokens: Token[], links: TokensList["links"]): string {
  const list = tokens.slice() as TokensList;
  list.links = links;
  return md.parser(list) as string;
}

/**
 * How many of the blocks are finished while more text may follow: all but
 * the last one that is not blank space; an indented last block may still
 * belong to the block before it (a list item's continuation), so that one
 * stays open too.
 */
export function finishedCount(tokens: Token[]): number {
  let k = tokens.length - 1;
  while (k >= 0 && tokens[k].type === "space") k--;
  if (k <= 0) return 0;
  if (/^[ \t]/.test(tokens[k].raw)) k--;
  return Math.max(0, k);
}

/** Normalised line ends, as the lexer sees the text. */
const normalise = (s: string) => (s.includes("\r") ? s.replace(/\r\n?/g, "\n") : s);

/**
 * Renders a text that grows at its end. `done` holds the cleaned HTML of
 * the finished blocks (entries are never changed, only appended), `tail`
 * that of the open rest. A text that does not continue the previous one
 * starts afresh.
 */
export class BlockRenderer {
  done: string[] = [];
  tail = "";
  /** Counts the fresh starts: finished blocks of one epoch never change. */
  epoch = 0;
  private text = "";
  private prefix = ""; // the text that the finished blocks cover
  private stable = 0; // its length
  constructor(private readonly clean: (html: string) => string = sanitize) {}

  update(input: string, final: boolean): void {
    const text = normalise(input);
    if (text === this.text && !final) return;
    if (!text.startsWith(this.prefix)) {
      this.done = [];
      this.stable = 0;
      this.prefix = "";
      this.epoch++;
    }
    this.text = text;
    const tokens = lexBlocks(text.slice(this.stable));
    const n = final ? tokens.length : finishedCount(tokens);
    if (n > 0) {
      const added: string[] = [];
      for (let i = 0; i < n; i++) {
        this.stable += tokens[i].raw.length;
        if (tokens[i].type === "space") continue;
        added.push(this.clean(renderBlocks([tokens[i]], tokens.links)));
      }
      if (added.length) this.done = this.done.concat(added);
      this.prefix = text.slice(0, this.stable);
    }
    this.tail = n < tokens.length ? this.clean(renderBlocks(tokens.slice(n), tokens.links)) : "";
  }
}
