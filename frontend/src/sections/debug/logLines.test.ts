import { describe, expect, it } from "vitest";
import { clockTime, copyText, diagnosticVerdict, flush, keepLast, levelLook, nearBottom, type LogLine } from "./logLines";

const line = (id: number, level = 3): LogLine => ({ id, level, time: new Date(2026, 0, 1, 9, 5, 7), message: `m${id}` });

describe("live log lines", () => {
  it("keeps only the last 1000 of a burst", () => {
    const burst = Array.from({ length: 1500 }, (_, i) => line(i));
    const shown = flush([], keepLast(burst));
    expect(shown).toHaveLength(1000);
    expect(shown[0].id).toBe(500);
    expect(flush(shown, [line(2000)]).at(-1)?.id).toBe(2000);
    expect(flush(shown, [line(2000)])[0].id).toBe(501);
  });

  it("tags each level and formats lines for copying", () => {
    expect([1, 2, 3, 4, 5, 9].map((l) => levelLook(l).tag)).toEqual(["TRACE", "DEBUG", "INFO", "WARN", "ERROR", "LOG"]);
    expect(clockTime(new Date(2026, 0, 1, 9, 5, 7))).toBe("09:05:07");
    expect(copyText([line(1, 4), line(2, 5)])).toBe("09:05:07 WARN m1\n09:05:07 ERROR m2");
  });

  it("sticks to the bottom within 24 pixels", () => {
    expect(nearBottom(1000, 700, 288)).toBe(true);
    expect(nearBottom(1000, 600, 288)).toBe(false);
  });
});

describe("keyboard diagnostic verdict", () => {
  const report = (extra: Partial<Parameters<typeof diagnosticVerdict>[0]>) => ({
    secure_input_enabled: false, culprit_name: null, key_down: 0, flags_changed: 0, mouse: 0, ...extra,
  });
  it.each([
    [report({ secure_input_enabled: true }), "secureInputBlocking"],
    [report({ flags_changed: 3 }), "keysSuppressed"],
    [report({}), "noEvents"],
    [report({ mouse: 12 }), "normal"],
    [report({ key_down: 4, key_up: 4 } as never), "normal"],
  ])("%j gives %s", (r, verdict) => expect(diagnosticVerdict(r)).toBe(verdict));
});
