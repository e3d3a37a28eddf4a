// The Live Logs panel's bookkeeping: records wait in a bounded buffer and are shown in batches.

export const MAX_LINES = 1000;
export const FLUSH_INTERVAL_MS = 250;
export const STICK_DISTANCE_PX = 24;

export interface LogLine {
  id: number;
  level: number;
  time: Date;
  message: string;
}

// Keeps the newest `max` entries.
export const keepLast = <T>(lines: T[], max = MAX_LINES): T[] => (lines.length > max ? lines.slice(lines.length - max) : lines);

export function flush(shown: LogLine[], pending: LogLine[]): LogLine[] {
  return pending.length === 0 ? shown : keepLast([...shown, ...pending]);
}

const LEVELS: Record<number, { tag: string; tagClass: string; textClass: string }> = {
  1: { tag: "TRACE", tagClass: "text-mid-gray", textClass: "text-mid-gray" },
  2: { tag: "DEBUG", tagClass: "text-sky-600 dark:text-sky-400", textClass: "text-text/80" },
  3: { tag: "INFO", tagClass: "text-emerald-600 dark:text-emerald-400", textClass: "text-text" },
  4: { tag: "WARN", tagClass: "text-amber-600 dark:text-amber-400", textClass: "text-amber-600 dark:text-amber-400" },
  5: { tag: "ERROR", tagClass: "text-red-600 dark:text-red-400", textClass: "text-red-600 dark:text-red-400" },
};
const OTHER = { tag: "LOG", tagClass: "text-mid-gray", textClass: "text-text" };

export const levelLook = (level: number) => LEVELS[level] ?? OTHER;

// A record's message is the log file's whole line ("[2026-01-31][23:59:58][INFO][target] text");
// the panel shows its own time and level tag, so the line's date, time and level go.
const LINE_HEAD = /^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}(?:\.\d+)?\]\[(?:TRACE|DEBUG|INFO|WARN|ERROR)\]/;
export const shownMessage = (message: string) => message.replace(LINE_HEAD, "");

const two = (n: number) => String(n).padStart(2, "0");
export const clockTime = (time: Date) => `${two(time.getHours())}:${two(time.getMinutes())}:${two(time.getSeconds())}`;

export const copyText = (lines: LogLine[]) => lines.map((l) => `${clockTime(l.time)} ${levelLook(l.level).tag} ${l.message}`).join("\n");

export const nearBottom = (scrollHeight: number, scrollTop: number, clientHeight: number) =>
  scrollHeight - scrollTop - clientHeight < STICK_DISTANCE_PX;

export interface DiagnosticReport {
  secure_input_enabled: boolean;
  culprit_name: string | null;
  key_down: number;
  flags_changed: number;
  mouse: number;
}

export type Verdict = "secureInputBlocking" | "keysSuppressed" | "noEvents" | "normal";

export function diagnosticVerdict(r: DiagnosticReport): Verdict {
  if (r.secure_input_enabled && r.key_down === 0) return "secureInputBlocking";
  if (!r.secure_input_enabled && r.key_down === 0 && r.flags_changed > 0) return "keysSuppressed";
  if (r.key_down === 0 && r.flags_changed === 0 && r.mouse === 0) return "noEvents";
  return "normal";
}
