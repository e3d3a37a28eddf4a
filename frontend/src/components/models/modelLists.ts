// Which models the Models section lists, in which group and order, and the status each card
// and the footer selector show.
import type { DownloadProgress, ModelInfo } from "../../lib/types";
import { supportsLanguage } from "../../lib/modelDisplay";

export type CardStatus = "downloadable" | "available" | "active" | "switching" | "downloading" | "verifying" | "extracting";

// Models of the older single-file format come from a plain address.
export function isLegacyModel(model: Pick<ModelInfo, "source">): boolean {
  return typeof model.source === "object" && model.source !== null && "Url" in model.source;
}

export interface DownloadSets {
  downloadingModels: ReadonlySet<string>;
  verifyingModels: ReadonlySet<string>;
  extractingModels: ReadonlySet<string>;
}

export function cardStatus(
  model: Pick<ModelInfo, "id" | "is_downloaded">,
  sets: DownloadSets,
  currentModel: string,
  switchingTo: string | null,
): CardStatus {
  if (sets.extractingModels.has(model.id)) return "extracting";
  if (sets.verifyingModels.has(model.id)) return "verifying";
  if (sets.downloadingModels.has(model.id)) return "downloading";
  if (switchingTo === model.id) return "switching";
  if (model.is_downloaded && model.id === currentModel) return "active";
  if (model.is_downloaded) return "available";
  return "downloadable";
}

export interface ModelFilters {
  search: string;
  language: string; // "all" or a language code
  streaming: boolean;
  translation: boolean;
}

export function passesFilters(model: ModelInfo, filters: ModelFilters): boolean {
  if (isLegacyModel(model) && !model.is_downloaded) return false;
  if (filters.language !== "all" && !supportsLanguage(model.supported_languages ?? [], filters.language)) return false;
  if (filters.streaming && !model.supports_streaming) return false;
  if (filters.translation && !model.supports_translation) return false;
  const needle = filters.search.trim().toLowerCase();
  return needle === "" || `${model.name} ${model.description}`.toLowerCase().includes(needle);
}

// The listed models split into the downloaded group (active first, custom last) and the rest,
// each keeping the store's order within its rank.
export function groupModels(
  models: ModelInfo[],
  filters: ModelFilters,
  currentModel: string,
): { downloaded: ModelInfo[]; available: ModelInfo[] } {
  const listed = models.filter((m) => passesFilters(m, filters));
  // A card stays where it is while its download runs (it would jump away under the pointer
  // that started it) and joins the downloaded group once the model is on disk.
  const inDownloadedGroup = (m: ModelInfo) => m.is_custom || m.is_downloaded;
  const rank = (m: ModelInfo) => (m.id === currentModel ? 0 : m.is_custom ? 2 : 1);
  const downloaded = listed
    .filter(inDownloadedGroup)
    .map((model, index) => ({ model, index }))
    .sort((a, b) => rank(a.model) - rank(b.model) || a.index - b.index)
    .map(({ model }) => model);
  return { downloaded, available: listed.filter((m) => !inDownloadedGroup(m)) };
}

export type LoadedStatus = "ready" | "loading" | "error" | "unloaded" | "none";

export interface FooterInputs extends DownloadSets {
  downloadProgress: ReadonlyMap<string, DownloadProgress>;
  loaded: LoadedStatus;
  errorText: string | null;
  shownModel: ModelInfo | undefined;
  nameOf: (id: string) => string | undefined;
}

export function footerStatusWord(inputs: FooterInputs): string {
  if (inputs.verifyingModels.size > 0) return "verifying";
  if (inputs.extractingModels.size > 0) return "extracting";
  if (inputs.downloadProgress.size > 0) return "downloading";
  return inputs.loaded;
}

export const clampPercent = (value: number) => Math.min(100, Math.max(0, Number.isFinite(value) ? value : 0));

type Translate = (key: string, values?: Record<string, unknown>) => string;

export function footerStatusText(inputs: FooterInputs, t: Translate, displayName: (m: ModelInfo) => string): string {
  const only = (set: ReadonlySet<string>) => (set.size === 1 ? [...set][0] : undefined);
  if (inputs.verifyingModels.size > 0) {
    const id = only(inputs.verifyingModels);
    const name = id === undefined ? undefined : inputs.nameOf(id);
    return name === undefined ? t("modelSelector.verifying") : t("modelSelector.verifyingModel", { modelName: name });
  }
  if (inputs.extractingModels.size > 0) {
    const id = only(inputs.extractingModels);
    if (id === undefined) return t("modelSelector.extractingMultiple", { count: inputs.extractingModels.size });
    const name = inputs.nameOf(id);
    return name === undefined ? t("modelSelector.extracting") : t("modelSelector.extractingModel", { modelName: name });
  }
  if (inputs.downloadProgress.size === 1) {
    const [progress] = inputs.downloadProgress.values();
    return t("modelSelector.downloading", { percentage: Math.round(clampPercent(progress.percentage)) });
  }
  if (inputs.downloadProgress.size > 1) {
    return t("modelSelector.downloadingMultiple", { count: inputs.downloadProgress.size });
  }
  const shown = inputs.shownModel;
  switch (inputs.loaded) {
    case "ready":
      return shown ? displayName(shown) : t("modelSelector.modelReady");
    case "loading":
      return shown ? t("modelSelector.loadingModel", { modelName: displayName(shown) }) : t("modelSelector.loading");
    case "error":
      return inputs.errorText || t("modelSelector.modelError");
    case "unloaded":
      return shown ? displayName(shown) : t("modelSelector.modelUnloaded");
    case "none":
      return t("modelSelector.noModel");
  }
}
