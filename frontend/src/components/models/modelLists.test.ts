import { describe, expect, it } from "vitest";
import type { DownloadProgress, ModelInfo } from "../../lib/types";
import { cardStatus, footerStatusText, footerStatusWord, groupModels, type FooterInputs, type ModelFilters } from "./modelLists";

const model = (id: string, extra: Partial<ModelInfo> = {}) =>
  ({
    id, name: id, description: "", filename: `${id}.gguf`, source: "Local", size_mb: 100, is_downloaded: false,
    is_downloading: false, is_custom: false, supported_languages: [], supports_streaming: false, supports_translation: false,
    accuracy_score: 0, speed_score: 0, ...extra,
  }) as ModelInfo;
const none = new Set<string>();
const noFilter: ModelFilters = { search: "", language: "all", streaming: false, translation: false };
const ids = (list: ModelInfo[]) => list.map((m) => m.id);

describe("model list of the Models section", () => {
  const legacy = { Url: { url: "https://x/ggml.bin", sha256: null } };
  const models = [
    model("custom-a", { is_custom: true, is_downloaded: true }),
    model("small", { is_downloaded: true, description: "Fast and fairly accurate.", supported_languages: ["en", "de"] }),
    model("old-missing", { source: legacy }),
    model("old-present", { source: legacy, is_downloaded: true }),
    model("zh-model", { supported_languages: ["zh-Hant"], supports_streaming: true }),
    model("turbo", { supports_translation: true, supported_languages: ["zh", "en"] }),
    model("fetching", {}),
  ];

  it.each<[string, Partial<ModelFilters>, string, string[], string[]]>([
    ["no filter: custom after others, legacy only when present", {}, "", ["small", "old-present", "custom-a"], ["zh-model", "turbo", "fetching"]],
    ["the active custom model leads", {}, "custom-a", ["custom-a", "small", "old-present"], ["zh-model", "turbo", "fetching"]],
    ["search looks at name and description, any case", { search: "  fast " }, "", ["small"], []],
    ["Chinese matches every written form", { language: "zh" }, "", [], ["zh-model", "turbo"]],
    ["streaming only", { streaming: true }, "", [], ["zh-model"]],
    ["translation only", { translation: true }, "", [], ["turbo"]],
  ])("%s", (_, filters, current, downloaded, available) => {
    const groups = groupModels(models, { ...noFilter, ...filters }, current);
    expect(ids(groups.downloaded)).toEqual(downloaded);
    expect(ids(groups.available)).toEqual(available);
  });

  it("a model being downloaded keeps its place until it is on disk", () => {
    const running = groupModels(models, noFilter, "");
    expect(ids(running.available)).toContain("fetching");
    expect(ids(running.downloaded)).not.toContain("fetching");
    const done = groupModels(models.map((m) => (m.id === "fetching" ? { ...m, is_downloaded: true } : m)), noFilter, "");
    expect(ids(done.downloaded)).toContain("fetching");
  });

  it.each<[string, Partial<ModelInfo>, string[], string | null, string]>([
    ["extracting wins over everything", { is_downloaded: true }, ["extract", "verify", "download"], null, "extracting"],
    ["verifying", {}, ["verify", "download"], null, "verifying"],
    ["downloading", {}, ["download"], "m", "downloading"],
    ["switching", { is_downloaded: true }, [], "m", "switching"],
    ["active", { is_downloaded: true }, [], null, "active"],
    ["downloadable", {}, [], null, "downloadable"],
  ])("card status: %s", (_, extra, marks, switching, expected) => {
    const sets = {
      extractingModels: new Set(marks.includes("extract") ? ["m"] : []),
      verifyingModels: new Set(marks.includes("verify") ? ["m"] : []),
      downloadingModels: new Set(marks.includes("download") ? ["m"] : []),
    };
    expect(cardStatus(model("m", extra), sets, "m", switching)).toBe(expected);
  });
});

describe("footer status", () => {
  const t = (key: string, values?: Record<string, unknown>) => `${key}${values ? JSON.stringify(values) : ""}`;
  const progress = (id: string, percentage: number): [string, DownloadProgress] => [id, { model_id: id, downloaded: 0, total: 0, percentage }];
  const base: FooterInputs = {
    downloadingModels: none, verifyingModels: none, extractingModels: none, downloadProgress: new Map(),
    loaded: "ready", errorText: null, shownModel: model("small"), nameOf: (id) => (id === "small" ? "Whisper Small" : undefined),
  };
  it.each<[string, Partial<FooterInputs>, string, string]>([
    ["one download at 42.6 %", { downloadProgress: new Map([progress("a", 42.6)]) }, "downloading", 'modelSelector.downloading{"percentage":43}'],
    ["two downloads", { downloadProgress: new Map([progress("a", 1), progress("b", 2)]) }, "downloading", 'modelSelector.downloadingMultiple{"count":2}'],
    ["verifying a known model beats downloads", { verifyingModels: new Set(["small"]), downloadProgress: new Map([progress("a", 1)]) }, "verifying", 'modelSelector.verifyingModel{"modelName":"Whisper Small"}'],
    ["verifying an unknown model", { verifyingModels: new Set(["x"]) }, "verifying", "modelSelector.verifying"],
    ["extracting two", { extractingModels: new Set(["x", "y"]) }, "extracting", 'modelSelector.extractingMultiple{"count":2}'],
    ["ready shows the name", {}, "ready", "small"],
    ["ready without the model in the list", { shownModel: undefined }, "ready", "modelSelector.modelReady"],
    ["error with its text", { loaded: "error", errorText: "Failed to switch model" }, "error", "Failed to switch model"],
    ["error without text", { loaded: "error" }, "error", "modelSelector.modelError"],
    ["no model", { loaded: "none" }, "none", "modelSelector.noModel"],
  ])("%s", (_, extra, word, text) => {
    const inputs = { ...base, ...extra };
    expect(footerStatusWord(inputs)).toBe(word);
    expect(footerStatusText(inputs, t, (m) => m.id)).toBe(text);
  });
});
