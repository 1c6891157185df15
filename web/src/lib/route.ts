// Hash routes: #/ rooms, #/room/<id>, #/agents, #/skills, #/teams, #/user.

import { useEffect, useState } from "preact/hooks";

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

export function useRoute(): Route {
  const [r, setR] = useState(() => parseHash(location.hash));
  useEffect(() => {
    const on = () => setR(parseHash(location.hash));
    window.addEventListener("hashchange", on);
    return () => window.removeEventListener("hashchange", on);
  }, []);
  return r;
}

export const roomHref = (id: string) => "#/room/" + encodeURIComponent(id);
