import { describe, expect, it } from "vitest";
import i18n from "../i18n";
import {
  baseLanguageCode,
  distinctBaseCodes,
  FILTER_LANGUAGES,
  formatModelSize,
  LANGUAGES,
  languageLabel,
  modelDisplayDescription,
  modelDisplayName,
  quantisationLabel,
  SELECTION_LANGUAGES,
  supportsLanguage,
} from "./modelDisplay";

describe("model size", () => {
  it.each([
    [0, undefined],
    [undefined, undefined],
    ["abc", undefined],
    [Number.NaN, undefined],
    [1536, "1.5 GB"],
    [10240, "10 GB"],
    [99.5, "99.5 MB"],
    [250, "250 MB"],
    [1024, "1 GB"],
  ])("%s MB reads %s", (size, text) => expect(formatModelSize(size, "en")).toBe(text));
});

describe("quantisation label", () => {
  it.each([
    ["model-q5_k_m.gguf", "Q5_K_M"],
    ["model.Q8_0.gguf", "Q8_0"],
    ["whisper_f16.gguf", "F16"],
    ["x-bf16.gguf", "BF16"],
    ["x-iq4_xs.gguf", "IQ4_XS"],
    ["ggml-small.bin", undefined],
    ["q5_k_m.gguf", undefined],
  ])("%s gives %s", (file, label) => expect(quantisationLabel(file)).toBe(label));
});

describe("display texts", () => {
  const t = i18n.t.bind(i18n);
  it("uses the interface text of catalog models and the own texts of the others", () => {
    expect(modelDisplayName({ id: "turbo", name: "ggml-turbo" }, t)).toBe("Whisper Turbo");
    expect(modelDisplayName({ id: "mine", name: "My model" }, t)).toBe("My model");
    // Ids with dots still find their texts.
    expect(modelDisplayName({ id: "parakeet-tdt-0.6b-v3", name: "x" }, t)).toBe("Parakeet V3");
    expect(modelDisplayDescription({ id: "parakeet-tdt-0.6b-v2", description: "x", is_custom: false }, t)).toBe(
      "English only. The best model for English speakers.",
    );
    expect(modelDisplayDescription({ id: "mine", description: "Own", is_custom: false }, t)).toBe("Own");
    expect(modelDisplayDescription({ id: "turbo", description: "Own", is_custom: true }, t)).toBe("Not officially supported");
  });
});

describe("language codes", () => {
  it.each([
    ["nb-NO", "no"],
    ["fil", "tl"],
    ["zh-Hans", "zh"],
    ["pt-BR", "pt"],
  ])("base of %s is %s", (code, base) => expect(baseLanguageCode(code)).toBe(base));

  it("compares by base code and keeps first occurrences", () => {
    expect(distinctBaseCodes(["en", "en-US", "de"])).toEqual(["en", "de"]);
    expect(supportsLanguage(["zh"], "zh-Hant")).toBe(true);
    expect(supportsLanguage(["de"], "en")).toBe(false);
    expect(languageLabel("pt-BR")).toBe("Portuguese");
    expect(languageLabel("xx")).toBeUndefined();
  });

  it("has its 104 entries and the two views", () => {
    expect(LANGUAGES).toHaveLength(104);
    expect(SELECTION_LANGUAGES.some((l) => l.value === "zh")).toBe(false);
    expect(FILTER_LANGUAGES.map((l) => l.value)).not.toContain("auto");
    expect(FILTER_LANGUAGES).toHaveLength(101);
  });
});
