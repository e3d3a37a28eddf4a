// The footer's small indicator of the downloads under way: one bar with the speed, or one
// short bar per download with their count.
import type { DownloadProgress } from "../../lib/types";
import type { SpeedRecord } from "../../stores/downloadSpeed";
import { clampPercent } from "./modelLists";

const BAR_SIZES = { small: "h-1 w-16", medium: "h-1.5 w-20", large: "h-2 w-24" } as const;

export function ProgressBar({ percent, size = "medium", title }: { percent: number; size?: keyof typeof BAR_SIZES | "tiny"; title?: string }) {
  const box = size === "tiny" ? "h-1.5 w-3" : BAR_SIZES[size];
  return (
    <div title={title} className={`${box} overflow-hidden rounded-full bg-mid-gray/20`}>
      <div className="h-full rounded-full bg-logo-primary transition-[width] duration-300" style={{ width: `${clampPercent(percent)}%` }} />
    </div>
  );
}

export function DownloadProgressDisplay({
  downloadProgress,
  downloadStats,
}: {
  downloadProgress: ReadonlyMap<string, DownloadProgress>;
  downloadStats: ReadonlyMap<string, SpeedRecord>;
}) {
  const downloads = [...downloadProgress.values()];
  if (downloads.length === 0) return null;
  if (downloads.length === 1) {
    const [only] = downloads;
    const speed = downloadStats.get(only.model_id)?.speed ?? 0;
    return (
      <div data-download-indicator className="flex items-center gap-2">
        <ProgressBar percent={only.percentage} />
        <span className="tabular-nums">{speed > 0 ? `${speed.toFixed(1)}MB/s` : "Downloading..."}</span>
      </div>
    );
  }
  return (
    <div data-download-indicator className="flex items-center gap-2">
      <div className="flex items-center gap-1">
        {downloads.map((d) => (
          <ProgressBar key={d.model_id} size="tiny" percent={d.percentage} title={`${Math.round(clampPercent(d.percentage))}%`} />
        ))}
      </div>
      <span>{`${downloads.length} downloading...`}</span>
    </div>
  );
}
