import { useEffect, useRef, useState } from "preact/hooks";
import { accessSentence, submitToken, subscribeAccess } from "../lib/access";

/** Shown over the page once the server answered 401: asks for the access token. */
export function AccessGate() {
  const [locked, setLocked] = useState(false);
  const [token, setToken] = useState("");
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => subscribeAccess(setLocked), []);
  useEffect(() => {
    if (locked) input.current?.focus();
  }, [locked]);
  if (!locked) return null;
  return (
    <div class="search-scrim access-scrim">
      <form
        class="access-gate"
        role="dialog"
        aria-modal="true"
        aria-labelledby="access-sentence"
        data-testid="access-gate"
        onSubmit={(e) => {
          e.preventDefault();
          if (token.trim()) submitToken(token);
        }}
      >
        <p id="access-sentence" data-testid="access-sentence">
          {accessSentence()}
        </p>
        <div class="row">
          <input
            ref={input}
            type="password"
            autocomplete="off"
            aria-label="访问令牌"
            data-testid="access-token"
            value={token}
            onInput={(e) => setToken((e.target as HTMLInputElement).value)}
          />
          <button type="submit" class="primary" disabled={!token.trim()}>
            进入
          </button>
        </div>
      </form>
    </div>
  );
}
