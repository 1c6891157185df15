// The access token. The server answers 401 to any API call without it; the
// client then asks for the token and hands it over by opening this page
// with ?token=…, which makes the server set its cookie and send the page on
// to the same address without the token.

const TRIED = "orvanta.token-tried";

export const ASK_TOKEN = "请输入访问令牌：它在服务器启动时打印的地址里，是 ?token= 后面的那一串。";
export const WRONG_TOKEN = "这个访问令牌不对：请输入服务器启动时打印的地址里 ?token= 后面的那一串。";

type Listener = (locked: boolean) => void;
let locked = false;
const listeners = new Set<Listener>();

/** An answer came back 401: the page asks for the token. */
export function noteUnauthorized() {
  if (locked) return;
  locked = true;
  for (const l of listeners) l(true);
}

/** An answer came back: a token given before was right. */
export function noteAuthorized() {
  if (!locked) sessionStorage.removeItem(TRIED);
}

export function subscribeAccess(l: Listener): () => void {
  listeners.add(l);
  l(locked);
  return () => listeners.delete(l);
}

/** The sentence to show: a token given in this tab and refused is called wrong. */
export function accessSentence(tried = sessionStorage.getItem(TRIED) === "1"): string {
  return tried ? WRONG_TOKEN : ASK_TOKEN;
}

/** The address that hands `token` to the server and comes back to `at`. */
export function tokenAddress(token: string, at: { pathname: string; hash: string }): string {
  return `${at.pathname}?token=${encodeURIComponent(token.trim())}${at.hash}`;
}

export function submitToken(token: string) {
  sessionStorage.setItem(TRIED, "1");
  window.location.assign(tokenAddress(token, window.location));
}
