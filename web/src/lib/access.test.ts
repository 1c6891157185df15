import { describe, expect, it } from "vitest";
import { ASK_TOKEN, WRONG_TOKEN, accessSentence, tokenAddress } from "./access";

describe("the access token", () => {
  it("goes to the server in the address of the same page", () => {
    const cases: [string, string, string, string][] = [
      [" abc123 ", "/", "", "/?token=abc123"],
      ["a+b&c", "/", "#/room/x", "/?token=a%2Bb%26c#/room/x"],
      ["t", "/index.html", "#/agents", "/index.html?token=t#/agents"],
    ];
    for (const [token, pathname, hash, want] of cases) expect(tokenAddress(token, { pathname, hash })).toBe(want);
  });
  it("is asked for in one sentence, another once a token was refused", () => {
    expect(accessSentence(false)).toBe(ASK_TOKEN);
    expect(accessSentence(true)).toBe(WRONG_TOKEN);
  });
});
