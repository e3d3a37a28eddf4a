// What the footer's update control says, and where a manual install is downloaded from.

// The maker's download page, and the site name the portable dialog's button shows.
export const DOWNLOAD_PAGE = "https://parlen.app/download";

export interface UpdateView {
  enabled: boolean;
  installing: boolean;
  progress: number;
  checking: boolean;
  upToDate: boolean;
  updateAvailable: boolean;
}

export function updateText(view: UpdateView): { key: string; progress?: string } {
  if (!view.enabled) return { key: "footer.updateCheckingDisabled" };
  if (view.installing) {
    if (view.progress > 0 && view.progress < 100) return { key: "footer.downloading", progress: String(view.progress).padStart(3, " ") };
    return { key: view.progress >= 100 ? "footer.installing" : "footer.preparing" };
  }
  if (view.checking) return { key: "footer.checkingUpdates" };
  if (view.upToDate) return { key: "footer.upToDate" };
  if (view.updateAvailable) return { key: "footer.updateAvailableShort" };
  return { key: "footer.checkForUpdates" };
}

export const updateClickable = (view: UpdateView) =>
  view.enabled && !view.checking && !view.installing && (view.updateAvailable || !view.upToDate);

export function findInstallerUrl(rawManifest: unknown, platform: string, arch: string): string {
  if (platform !== "windows") return DOWNLOAD_PAGE;
  const platforms = (rawManifest as { platforms?: unknown } | null)?.platforms;
  if (!platforms || typeof platforms !== "object") return DOWNLOAD_PAGE;
  const entry = (platforms as Record<string, unknown>)[`windows-${arch}-nsis`];
  if (!entry || typeof entry !== "object") return DOWNLOAD_PAGE;
  const url = (entry as { url?: unknown }).url;
  return typeof url === "string" ? url : DOWNLOAD_PAGE;
}

export interface DownloadCounters {
  downloaded: number;
  total: number;
  progress: number;
}

export type DownloadMessage =
  | { event: "Started"; data?: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: string; data?: unknown };

export function applyDownloadMessage(counters: DownloadCounters, message: DownloadMessage): DownloadCounters {
  if (message.event === "Started") {
    const total = (message.data as { contentLength?: number | null } | undefined)?.contentLength ?? 0;
    return { downloaded: 0, total, progress: counters.progress };
  }
  if (message.event === "Progress") {
    const downloaded = counters.downloaded + (message.data as { chunkLength: number }).chunkLength;
    const progress = counters.total > 0 ? Math.min(100, Math.round((downloaded / counters.total) * 100)) : 0;
    return { downloaded, total: counters.total, progress };
  }
  return counters;
}
