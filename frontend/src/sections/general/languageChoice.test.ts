import { describe, expect, it } from "vitest";
import { languageOptions, modelSettingsRows, shownLanguage } from "./languageChoice";

const model = (supported_languages: string[], supports_language_detection = true) => ({
  supported_languages,
  supports_language_detection,
});

describe("spoken language choice", () => {
  it("offers the two written forms of Chinese to a Chinese-only model, without language selection", () => {
    const chinese = { ...model(["zh-Hans", "zh-Hant"], false), supports_language_selection: false, supports_translation: false };
    expect(modelSettingsRows(chinese)).toEqual({ language: true, translate: false });
    expect(languageOptions(chinese).map((o) => o.value)).toEqual(["zh-Hans", "zh-Hant"]);
  });

  it("offers auto only when the model detects languages", () => {
    expect(languageOptions(model(["en", "de"])).map((o) => o.value)).toEqual(["auto", "en", "de"]);
    expect(languageOptions(model(["en", "de"], false)).map((o) => o.value)).toEqual(["en", "de"]);
    expect(languageOptions(model([])).length).toBe(103);
  });

  it.each([
    [model(["en", "de"]), "fr", "auto"],
    [model(["en", "de"], false), "fr", "en"],
    [model(["ru", "uk"], false), "fr", "ru"],
    [model(["en", "pt"]), "pt-BR", "pt"],
    [model([]), undefined, "auto"],
    [model(["zh"]), "zh-Hant", "zh-Hant"],
    [model(["en"], false), "auto", "en"],
  ])("%j with stored %s shows %s", (m, stored, shown) => expect(shownLanguage(m, stored)).toBe(shown));
});
