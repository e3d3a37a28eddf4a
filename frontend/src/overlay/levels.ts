// Level bars and the live timer of the recording overlay.

export const LEVEL_BANDS = 16;
export const BAR_COUNT = 9;

// Each band keeps 70 % of its level and takes 30 % of the new value; bands the payload lacks
// decay towards zero, values beyond the sixteenth are ignored.
export function smoothLevels(previous: readonly number[], payload: readonly number[]): number[] {
  const next: number[] = [];
  for (let i = 0; i < LEVEL_BANDS; i++) {
    const value = Number(payload[i]) || 0;
    next.push(0.7 * (previous[i] ?? 0) + 0.3 * value);
  }
  return next;
}

export function barHeight(level: number): number {
  return Math.max(3, Math.min(18, 3 + Math.pow(Math.max(0, level), 0.7) * 15));
}

export function formatElapsed(seconds: number): string {
  const minutes = Math.floor(seconds / 60);
  const rest = seconds % 60;
  return `${minutes}:${String(rest).padStart(2, "0")}`;
}
