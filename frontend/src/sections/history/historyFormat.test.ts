import { describe, expect, it } from "vitest";
import { formatEntryDate, formatPlayerTime, sliderFill } from "./historyFormat";

describe("history texts", () => {
  it.each([[0, "0:00"], [5.9, "0:05"], [65, "1:05"], [600, "10:00"], [NaN, "0:00"], [Infinity, "0:00"]])("time %s reads %s", (seconds, text) =>
    expect(formatPlayerTime(seconds)).toBe(text),
  );

  it.each([
    [0, 0, 0],
    [1, -1, 0],
    [5, 10, 50],
    [9.95, 10, 100],
    [12, 10, 100],
    [-1, 10, 0],
  ])("fill at %s of %s is %s %", (current, duration, fill) => expect(sliderFill(current, duration)).toBe(fill));

  it("formats a time in the interface language and shows anything else raw", () => {
    expect(formatEntryDate(1_700_000_000, "en")).toMatch(/November 1[45], 2023/);
    expect(formatEntryDate("not a time", "en")).toBe("not a time");
    expect(formatEntryDate(1e20, "en")).toBe("100000000000000000000");
  });
});
