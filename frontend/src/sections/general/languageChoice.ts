// Which spoken languages the current model offers, and which one the selector shows.
import { baseLanguageCode, distinctBaseCodes, SELECTION_LANGUAGES, supportsLanguage } from "../../lib/modelDisplay";
import type { ModelInfo } from "../../lib/types";

type LanguageModel = Pick<ModelInfo, "supported_languages" | "supports_language_detection">;

const detects = (model: LanguageModel) => model.supports_language_detection ?? true;

export function languageOptions(model: LanguageModel): { value: string; label: string }[] {
  const supported = model.supported_languages ?? [];
  if (supported.length === 0) return [...SELECTION_LANGUAGES];
  return SELECTION_LANGUAGES.filter((l) =>
    l.value === "auto" ? detects(model) : supportsLanguage(supported, l.value),
  );
}

// A code as the selection view knows it: itself when listed, else its base code.
const inView = (code: string) => (SELECTION_LANGUAGES.some((l) => l.value === code) ? code : baseLanguageCode(code));

export function shownLanguage(model: LanguageModel, stored: string | undefined): string {
  const code = stored ?? "auto";
  const supported = model.supported_languages ?? [];
  if (supported.length === 0 || (code !== "auto" && supportsLanguage(supported, code))) return inView(code);
  if (detects(model)) return "auto";
  if (supportsLanguage(supported, "en")) return "en";
  return inView(supported[0]);
}

// The model's own settings group: shown for language choice, Chinese-only models and translation.
export function modelSettingsRows(model: Pick<ModelInfo, "supported_languages" | "supports_language_selection" | "supports_translation">) {
  const bases = distinctBaseCodes(model.supported_languages ?? []);
  const language = model.supports_language_selection || (bases.length === 1 && bases[0] === "zh");
  return { language, translate: model.supports_translation === true };
}
