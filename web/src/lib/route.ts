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
  const arg = parts.slice(1).map((p) => {
    try {
      return decodeURIComponent(p);
    } catch {
      return p;
    }
  }).join("/");
  return { page, arg };
}

/** The current route; leaving a page with unsaved edits asks first (and stays when refused). */
export function useRoute(): Route {
  const [r, setR] = useState(() => parseHash(location.hash));
  useEffect(() => {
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
