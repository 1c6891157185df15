// Hash routes: #/ rooms, #/room/<id>, #/agents, #/skills, #/teams, #/user.

import { useEffect, useState } from "preact/hooks";
import { confirmDiscard, hasUnsaved } from "./unsaved";

export interface Route {
  page: string;
  arg: string;
}

export function parseHash(hash: string): Route {
  const parts = hash.replace(/^#\/?/, "").split("/");
  const page = parts[0] || "rooms";
  const arg = parts
    .slice(1)
    .map((p) => {
      try {
        return decodeURIComponent(p);
      } catch {
        return p;
      }
    })
    .join("/");
  return { page, arg };
}

/**
 * Whether a click on a link goes on: a link within the page is stopped
 * before the address changes (no history entry) when unsaved edits are kept.
 */
function guardLinks() {
  document.addEventListener(
    "click",
    (e) => {
      if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
      const a = (e.target as Element | null)?.closest?.("a[href^='#']") as HTMLAnchorElement | null;
      if (!a || a.getAttribute("href") === location.hash) return;
      if (hasUnsaved() && !confirmDiscard()) e.preventDefault();
    },
    true,
  );
}

/** Goes to a route of the page, asking first when unsaved edits would be lost. */
export function navigate(hash: string) {
  if (hash === location.hash) return;
  if (hasUnsaved() && !confirmDiscard()) return;
  location.hash = hash;
}

let linksGuarded = false;

/**
 * The current route. Links and `navigate` ask before leaving unsaved edits;
 * the browser's back and forward buttons change the address before anything
 * can ask, so a refusal there puts the address back.
 */
export function useRoute(): Route {
  const [r, setR] = useState(() => parseHash(location.hash));
  useEffect(() => {
    if (!linksGuarded) {
      linksGuarded = true;
      guardLinks();
    }
    let shown = location.hash;
    const on = () => {
      if (location.hash === shown) return;
      if (hasUnsaved() && !confirmDiscard()) {
        history.replaceState(null, "", shown || "#/");
        return;
      }
      shown = location.hash;
      setR(parseHash(location.hash));
    };
    window.addEventListener("hashchange", on);
    return () => window.removeEventListener("hashchange", on);
  }, []);
  return r;
}

export const roomHref = (id: string) => "#/room/" + encodeURIComponent(id);
export const teamHref = (id: string) => "#/teams/" + encodeURIComponent(id);
