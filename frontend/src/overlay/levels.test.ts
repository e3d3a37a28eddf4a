import { describe, expect, it } from "vitest";
import { barHeight, formatElapsed, smoothLevels } from "./levels";
import { initialOverlayState, overlayReducer, timerRuns } from "./overlayState";

describe("level smoothing", () => {
  it("keeps 70 % of each band and lets missing bands decay", () => {
    const first = smoothLevels(new Array(16).fill(0), [1, 0.5]);
    expect(first[0]).toBeCloseTo(0.3);
    expect(first[1]).toBeCloseTo(0.15);
    const second = smoothLevels(first, [1]);
    expect(second[0]).toBeCloseTo(0.51);
    expect(second[1]).toBeCloseTo(0.105);
  });

  it("ignores values beyond the sixteenth", () => {
    const out = smoothLevels(new Array(16).fill(0), new Array(20).fill(1));
    expect(out).toHaveLength(16);
  });

  it.each([
    [0, 3],
    [1, 18],
    [2, 18],
    [-1, 3],
  ])("level %s draws %s px", (level, px) => {
    expect(barHeight(level)).toBeCloseTo(px);
  });
});

describe("timer text", () => {
  it.each([
    [0, "0:00"],
    [7, "0:07"],
    [60, "1:00"],
    [600, "10:00"],
    [754, "12:34"],
  ])("%s s reads %s", (seconds, text) => expect(formatElapsed(seconds)).toBe(text));
});

describe("overlay state", () => {
  const run = (...actions: Parameters<typeof overlayReducer>[1][]) => actions.reduce(overlayReducer, initialOverlayState);

  it("a transcribing show keeps the levels and the ready flag; recording and streaming reset them", () => {
    const recording = run(
      { type: "show-begin", mode: "recording" },
      { type: "show-end", mode: "recording", position: "bottom" },
      { type: "ready" },
      { type: "levels", payload: [1, 1] },
    );
    const transcribing = [
      { type: "show-begin", mode: "transcribing" } as const,
      { type: "show-end", mode: "transcribing", position: null } as const,
    ].reduce(overlayReducer, recording);
    expect(transcribing.ready).toBe(true);
    expect(transcribing.bars[0]).toBeCloseTo(0.3);
    const again = overlayReducer(transcribing, { type: "show-begin", mode: "recording" });
    expect(again.ready).toBe(false);
    expect(again.bars.every((b) => b === 0)).toBe(true);
  });

  it("each streaming show restarts timer, phase and kind and makes a new card", () => {
    const first = run(
      { type: "show-begin", mode: "streaming" },
      { type: "show-end", mode: "streaming", position: "top" },
      { type: "ready" },
      { type: "tick" },
      { type: "phase", payload: { phase: "working", kind: "polishing" } },
    );
    expect([first.elapsed, first.phase, first.workKind, first.generation, first.position]).toEqual([1, "working", "polishing", 1, "top"]);
    const second = [
      { type: "show-begin", mode: "streaming" } as const,
      { type: "show-end", mode: "streaming", position: null } as const,
    ].reduce(overlayReducer, first);
    expect([second.elapsed, second.phase, second.workKind, second.generation, second.position]).toEqual([0, "listening", "transcribing", 2, "top"]);
  });

  it("a phase without kind keeps the work kind", () => {
    const state = run(
      { type: "phase", payload: { phase: "working", kind: "polishing" } },
      { type: "phase", payload: { phase: "working" } },
    );
    expect(state.workKind).toBe("polishing");
  });

  it("the timer runs only while streaming, shown and ready", () => {
    const shown = run({ type: "show-end", mode: "streaming", position: null });
    expect(timerRuns(shown)).toBe(false);
    expect(timerRuns(overlayReducer(shown, { type: "ready" }))).toBe(true);
    expect(timerRuns(run({ type: "show-end", mode: "recording", position: null }, { type: "ready" }))).toBe(false);
    expect(timerRuns(overlayReducer(overlayReducer(shown, { type: "ready" }), { type: "hide" }))).toBe(false);
  });
});
