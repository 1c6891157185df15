// highlight.js ships no declarations for its per-language modules.
declare module "highlight.js/lib/languages/*" {
  import type { LanguageFn } from "highlight.js";
  const lang: LanguageFn;
  export default lang;
}
