import { afterEach, describe, expect, it, vi } from "vitest";
import { dismiss, notify, subscribe, type Toast } from "./notify";

describe("toasts", () => {
  afterEach(() => vi.useRealTimers());
  it("one toast per condition: the same message again keeps one toast and shows it longer", () => {
    vi.useFakeTimers();
    let shown: Toast[] = [];
    const off = subscribe((t) => (shown = t));
    for (let i = 0; i < 5; i++) notify("连不上 Orvanta 服务器", "error", 1000);
    notify("另一件事", "error", 1000);
    expect(shown.map((t) => t.text)).toEqual(["连不上 Orvanta 服务器", "另一件事"]);
    vi.advanceTimersByTime(600);
    notify("连不上 Orvanta 服务器", "error", 1000);
    vi.advanceTimersByTime(600);
    expect(shown.map((t) => t.text)).toEqual(["连不上 Orvanta 服务器"]);
    vi.advanceTimersByTime(600);
    expect(shown).toEqual([]);
    for (const t of shown) dismiss(t.id);
    off();
  });
});
