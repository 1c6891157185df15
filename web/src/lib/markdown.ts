// Markdown for untrusted text (model output, workspace documents): rendered by
// marked, then cleaned by DOMPurify so no script, handler or javascript: link
// survives. Links open in a new tab without access to this page.

import DOMPurify from "dompurify";
import { Marked } from "marked";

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

const FORBID_TAGS = ["style", "form", "input", "button", "textarea", "select", "option", "iframe", "object", "embed", "link", "meta", "base", "svg", "math"];

export function renderMarkdown(src: string): string {
  hook();
  const html = md.parse(src) as string;
  return DOMPurify.sanitize(html, { FORBID_TAGS, FORBID_ATTR: ["style"], ALLOW_DATA_ATTR: false });
}
