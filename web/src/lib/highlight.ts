// Syntax highlighting of code blocks by highlight.js: the core and each
// language are chunks of their own, fetched the first time a block of that
// language is shown, so pages without code load none of it. highlight.js escapes the code it marks
// up, so its output holds only <span class="hljs-…"> around escaped text.

import type { HLJSApi, LanguageFn } from "highlight.js";

type Loader = () => Promise<{ default: LanguageFn }>;

const LOADERS: Record<string, Loader> = {
  bash: () => import("highlight.js/lib/languages/bash"),
  c: () => import("highlight.js/lib/languages/c"),
  cpp: () => import("highlight.js/lib/languages/cpp"),
  csharp: () => import("highlight.js/lib/languages/csharp"),
  css: () => import("highlight.js/lib/languages/css"),
  diff: () => import("highlight.js/lib/languages/diff"),
  dockerfile: () => import("highlight.js/lib/languages/dockerfile"),
  go: () => import("highlight.js/lib/languages/go"),
  ini: () => import("highlight.js/lib/languages/ini"),
  java: () => import("highlight.js/lib/languages/java"),
  javascript: () => import("highlight.js/lib/languages/javascript"),
  json: () => import("highlight.js/lib/languages/json"),
  kotlin: () => import("highlight.js/lib/languages/kotlin"),
  lua: () => import("highlight.js/lib/languages/lua"),
  makefile: () => import("highlight.js/lib/languages/makefile"),
  markdown: () => import("highlight.js/lib/languages/markdown"),
  php: () => import("highlight.js/lib/languages/php"),
  python: () => import("highlight.js/lib/languages/python"),
  ruby: () => import("highlight.js/lib/languages/ruby"),
  rust: () => import("highlight.js/lib/languages/rust"),
  shell: () => import("highlight.js/lib/languages/shell"),
  sql: () => import("highlight.js/lib/languages/sql"),
  swift: () => import("highlight.js/lib/languages/swift"),
  typescript: () => import("highlight.js/lib/languages/typescript"),
  xml: () => import("highlight.js/lib/languages/xml"),
  yaml: () => import("highlight.js/lib/languages/yaml"),
};

const ALIASES: Record<string, string> = {
  sh: "bash",
  zsh: "bash",
  console: "shell",
  "c++": "cpp",
  cc: "cpp",
  cxx: "cpp",
  h: "c",
  hpp: "cpp",
  cs: "csharp",
  golang: "go",
  toml: "ini",
  js: "javascript",
  jsx: "javascript",
  mjs: "javascript",
  kt: "kotlin",
  md: "markdown",
  py: "python",
  rb: "ruby",
  rs: "rust",
  ts: "typescript",
  tsx: "typescript",
  html: "xml",
  svg: "xml",
  yml: "yaml",
  docker: "dockerfile",
  make: "makefile",
};

/** The language a fence names ("```ts"), as highlight.js knows it; "" when none. */
export function languageOf(name: string): string {
  const n = name.trim().toLowerCase();
  const lang = ALIASES[n] ?? n;
  return LOADERS[lang] ? lang : "";
}

let core: Promise<HLJSApi> | null = null;
const hljs = () => (core ??= import("highlight.js/lib/core").then((m) => m.default));
const loading = new Map<string, Promise<boolean>>();

/** Loads a language once; false when it cannot be loaded. */
export function loadLanguage(lang: string): Promise<boolean> {
  let p = loading.get(lang);
  if (!p) {
    const load = LOADERS[lang];
    p = load
      ? Promise.all([hljs(), load()]).then(
          ([h, m]) => (h.registerLanguage(lang, m.default), true),
          () => false,
        )
      : Promise.resolve(false);
    loading.set(lang, p);
  }
  return p;
}

/** Marks up one code element in place (once); the code text stays as it is. */
export async function highlightElement(code: HTMLElement, lang: string): Promise<void> {
  if (code.dataset.hl || !lang) return;
  code.dataset.hl = "1";
  if (!(await loadLanguage(lang))) return;
  const text = code.textContent ?? "";
  const h = await hljs();
  code.innerHTML = h.highlight(text, { language: lang, ignoreIllegals: true }).value;
  code.classList.add("hljs");
}
