// Download speed per model, as a moving average of the reports more than half a second apart.

export interface SpeedRecord {
  lastUpdate: number;
  totalDownloaded: number;
  // Megabytes (1,048,576 bytes) per second, never negative.
  speed: number;
}

const MEGABYTE = 1_048_576;

export function nextSpeed(previous: SpeedRecord | undefined, downloaded: number, now: number): SpeedRecord {
  if (!previous) return { lastUpdate: now, totalDownloaded: downloaded, speed: 0 };
  const elapsed = (now - previous.lastUpdate) / 1000;
  if (elapsed <= 0.5) return previous;
  const instant = Math.max(0, (downloaded - previous.totalDownloaded) / MEGABYTE / elapsed);
  const speed = previous.speed > 0 ? 0.8 * previous.speed + 0.2 * instant : instant;
  return { lastUpdate: now, totalDownloaded: downloaded, speed: Math.max(0, speed) };
}
