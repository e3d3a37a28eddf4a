// The overlay's state and how each event changes it. Kept apart from drawing so that every
// transition can be checked without a page.
import type { StreamPhaseEvent, StreamTextEvent } from "../lib/types";
import { BAR_COUNT, LEVEL_BANDS, smoothLevels } from "./levels";

export type OverlayMode = "recording" | "streaming" | "transcribing" | "processing";

export interface OverlayState {
  visible: boolean;
  mode: OverlayMode;
  ready: boolean;
  levels: number[];
  bars: number[];
  text: StreamTextEvent;
  phase: "listening" | "working";
  workKind: "transcribing" | "polishing";
  elapsed: number;
  generation: number;
  position: "top" | "bottom";
}

export const initialOverlayState: OverlayState = {
  visible: false,
  mode: "recording",
  ready: false,
  levels: new Array(LEVEL_BANDS).fill(0),
  bars: new Array(BAR_COUNT).fill(0),
  text: { committed: "", tentative: "" },
  phase: "listening",
  workKind: "transcribing",
  elapsed: 0,
  generation: 0,
  position: "bottom",
};

export function isOverlayMode(value: unknown): value is OverlayMode {
  return value === "recording" || value === "streaming" || value === "transcribing" || value === "processing";
}

export type OverlayAction =
  | { type: "show-begin"; mode: OverlayMode }
  | { type: "show-end"; mode: OverlayMode; position: "top" | "bottom" | null }
  | { type: "hide" }
  | { type: "ready" }
  | { type: "levels"; payload: readonly number[] }
  | { type: "text"; payload: StreamTextEvent }
  | { type: "phase"; payload: StreamPhaseEvent }
  | { type: "tick" };

export function overlayReducer(state: OverlayState, action: OverlayAction): OverlayState {
  switch (action.type) {
    case "show-begin":
      // A new recording starts from silence and an empty text; working states keep what was shown.
      if (action.mode !== "recording" && action.mode !== "streaming") return state;
      return {
        ...state,
        ready: false,
        levels: initialOverlayState.levels,
        bars: initialOverlayState.bars,
        text: initialOverlayState.text,
      };
    case "show-end": {
      const next: OverlayState = { ...state, mode: action.mode, visible: true };
      if (action.position) next.position = action.position;
      if (action.mode === "streaming") {
        next.phase = "listening";
        next.workKind = "transcribing";
        next.elapsed = 0;
        next.generation = state.generation + 1;
      }
      return next;
    }
    case "hide":
      return { ...state, visible: false, ready: false };
    case "ready":
      return { ...state, elapsed: 0, ready: true };
    case "levels": {
      const levels = smoothLevels(state.levels, action.payload);
      return { ...state, levels, bars: levels.slice(0, BAR_COUNT) };
    }
    case "text":
      return {
        ...state,
        text: { committed: action.payload.committed ?? "", tentative: action.payload.tentative ?? "" },
      };
    case "phase":
      return {
        ...state,
        phase: action.payload.phase === "working" ? "working" : "listening",
        workKind: action.payload.kind ?? state.workKind,
      };
    case "tick":
      return { ...state, elapsed: state.elapsed + 1 };
  }
}

// Whether the live timer runs: streaming, shown and recording has begun.
export function timerRuns(state: OverlayState): boolean {
  return state.mode === "streaming" && state.visible && state.ready;
}

export function hasText(state: OverlayState): boolean {
  return state.text.committed.length > 0 || state.text.tentative.length > 0;
}
