// The input-channel choice: "average" or a zero-based channel index.
export const AVERAGE = "average";

export function channelValues(count: number): string[] {
  return [AVERAGE, ...Array.from({ length: Math.max(0, count) }, (_, i) => String(i))];
}

export function shownChannel(stored: number | null | undefined, count: number): string {
  return stored === null || stored === undefined || stored >= count ? AVERAGE : String(stored);
}

export const channelToSetting = (value: string): number | null => (value === AVERAGE ? null : parseInt(value, 10));

// The name the native side knows a microphone by.
export const wireDevice = (name: string | null | undefined) => (!name || name === "Default" ? "default" : name);
