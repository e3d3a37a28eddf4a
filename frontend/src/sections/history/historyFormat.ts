// Texts and numbers of the History section: entry dates, player times and the slider's fill.

// Minutes, a colon and two-digit seconds; "0:00" for a time that is not a finite number.
export function formatPlayerTime(seconds: number): string {
  if (!Number.isFinite(seconds)) return "0:00";
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

// How much of the slider track is filled, in percent.
export function sliderFill(current: number, duration: number): number {
  if (!(duration > 0)) return 0;
  if (duration - current < 0.1) return 100;
  return Math.min(100, Math.max(0, (current / duration) * 100));
}

// The entry's time in the interface language, or the raw value when it is not a valid time.
export function formatEntryDate(timestamp: unknown, language: string): string {
  const raw = String(timestamp);
  try {
    const seconds = Math.trunc(Number(timestamp));
    const date = new Date(seconds * 1000);
    if (typeof timestamp === "boolean" || timestamp === null || timestamp === "" || Number.isNaN(date.getTime())) return raw;
    return new Intl.DateTimeFormat(language, {
      year: "numeric",
      month: "long",
      day: "numeric",
      hour: "2-digit",
      minute: "2-digit",
    }).format(date);
  } catch (error) {
    console.error("Failed to format date:", error);
    return raw;
  }
}

export const hasText = (text: string | null | undefined) => typeof text === "string" && text.trim().length > 0;
