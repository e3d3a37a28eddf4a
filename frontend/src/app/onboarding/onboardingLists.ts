// How the model step sorts the store's models into what it offers.
import type { ModelInfo } from "../../lib/types";

const byDirectAddress = (model: ModelInfo) => typeof model.source === "object" && model.source !== null && "Url" in model.source;

export interface OnboardingLists {
  downloaded: ModelInfo[];
  downloadable: ModelInfo[];
  topPicks: ModelInfo[];
  otherRecommended: ModelInfo[];
  rest: ModelInfo[];
}

export function onboardingLists(models: readonly ModelInfo[]): OnboardingLists {
  const downloaded = models.filter((m) => m.is_downloaded);
  const downloadable = models.filter((m) => !m.is_downloaded && !byDirectAddress(m));
  const recommended = downloadable.filter((m) => m.is_recommended);
  return {
    downloaded,
    downloadable,
    topPicks: recommended.slice(0, 2),
    otherRecommended: recommended.slice(2),
    rest: downloadable.filter((m) => !m.is_recommended),
  };
}

export type DownloadCardStatus = "extracting" | "verifying" | "downloading" | "downloadable";

export function downloadCardStatus(
  id: string,
  sets: { extracting: Set<string>; verifying: Set<string>; downloading: Set<string> },
): DownloadCardStatus {
  if (sets.extracting.has(id)) return "extracting";
  if (sets.verifying.has(id)) return "verifying";
  if (sets.downloading.has(id)) return "downloading";
  return "downloadable";
}

export type PlatformClass = "macos" | "windows" | "other";

export const platformClass = (platform: string): PlatformClass =>
  platform === "macos" ? "macos" : platform === "windows" ? "windows" : "other";
