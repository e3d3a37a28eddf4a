// How the pages present a model, and the spoken-language table with its code rules.
import type { TFunction } from "i18next";
import type { ModelInfo } from "./types";

export function modelDisplayName(model: Pick<ModelInfo, "id" | "name">, t: TFunction): string {
  const text = t(`onboarding.models.${model.id}.name`, { defaultValue: "" });
  return text ? text : model.name;
}

export function modelDisplayDescription(model: Pick<ModelInfo, "id" | "description" | "is_custom">, t: TFunction): string {
  if (model.is_custom) return t("onboarding.customModelDescription");
  const text = t(`onboarding.models.${model.id}.description`, { defaultValue: "" });
  return text ? text : model.description;
}

// The size as text, or undefined when it is unknown (the caller shows "Unknown size").
export function formatModelSize(sizeMb: unknown, locale?: string): string | undefined {
  const value = typeof sizeMb === "number" ? sizeMb : Number(sizeMb);
  if (sizeMb === null || sizeMb === undefined || sizeMb === "" || !Number.isFinite(value) || value <= 0) return undefined;
  const format = (n: number, decimals: number) =>
    new Intl.NumberFormat(locale, { minimumFractionDigits: 0, maximumFractionDigits: decimals }).format(n);
  if (value >= 1024) {
    const gb = value / 1024;
    return `${format(gb, gb >= 10 ? 0 : 1)} GB`;
  }
  return `${format(value, value >= 100 ? 0 : 1)} MB`;
}

const QUANTISATION = /[._-]((?:IQ\d+_\w+?)|(?:Q\d+(?:_\w+?)?)|BF16|F16|F32)\.gguf$/i;

export function quantisationLabel(filename: string): string | undefined {
  const match = QUANTISATION.exec(filename);
  return match ? match[1].toUpperCase() : undefined;
}

export const LANGUAGES: readonly { value: string; label: string }[] = (
  [
    ["auto", "Auto Detect"], ["en", "English"], ["zh", "Chinese"], ["zh-Hans", "Chinese (Simplified)"],
    ["zh-Hant", "Chinese (Traditional)"], ["yue", "Cantonese"], ["de", "German"], ["es", "Spanish"],
    ["ru", "Russian"], ["ko", "Korean"], ["fr", "French"], ["ja", "Japanese"], ["pt", "Portuguese"],
    ["tr", "Turkish"], ["pl", "Polish"], ["ca", "Catalan"], ["nl", "Dutch"], ["ar", "Arabic"],
    ["sv", "Swedish"], ["it", "Italian"], ["id", "Indonesian"], ["hi", "Hindi"], ["fi", "Finnish"],
    ["vi", "Vietnamese"], ["he", "Hebrew"], ["uk", "Ukrainian"], ["el", "Greek"], ["ms", "Malay"],
    ["cs", "Czech"], ["ro", "Romanian"], ["da", "Danish"], ["hu", "Hungarian"], ["ta", "Tamil"],
    ["no", "Norwegian"], ["th", "Thai"], ["ur", "Urdu"], ["hr", "Croatian"], ["bg", "Bulgarian"],
    ["lt", "Lithuanian"], ["la", "Latin"], ["mi", "Maori"], ["ml", "Malayalam"], ["cy", "Welsh"],
    ["sk", "Slovak"], ["te", "Telugu"], ["fa", "Persian"], ["lv", "Latvian"], ["bn", "Bengali"],
    ["sr", "Serbian"], ["az", "Azerbaijani"], ["sl", "Slovenian"], ["kn", "Kannada"], ["et", "Estonian"],
    ["mk", "Macedonian"], ["br", "Breton"], ["eu", "Basque"], ["is", "Icelandic"], ["ga", "Irish"],
    ["hy", "Armenian"], ["ne", "Nepali"], ["mn", "Mongolian"], ["bs", "Bosnian"], ["kk", "Kazakh"],
    ["sq", "Albanian"], ["sw", "Swahili"], ["gl", "Galician"], ["mr", "Marathi"], ["pa", "Punjabi"],
    ["si", "Sinhala"], ["km", "Khmer"], ["sn", "Shona"], ["yo", "Yoruba"], ["so", "Somali"],
    ["af", "Afrikaans"], ["oc", "Occitan"], ["ka", "Georgian"], ["be", "Belarusian"], ["tg", "Tajik"],
    ["sd", "Sindhi"], ["gu", "Gujarati"], ["am", "Amharic"], ["yi", "Yiddish"], ["lo", "Lao"],
    ["uz", "Uzbek"], ["fo", "Faroese"], ["ht", "Haitian Creole"], ["ps", "Pashto"], ["tk", "Turkmen"],
    ["nn", "Nynorsk"], ["mt", "Maltese"], ["sa", "Sanskrit"], ["lb", "Luxembourgish"], ["my", "Myanmar"],
    ["bo", "Tibetan"], ["tl", "Filipino (Tagalog)"], ["mg", "Malagasy"], ["as", "Assamese"], ["tt", "Tatar"],
    ["haw", "Hawaiian"], ["ln", "Lingala"], ["ha", "Hausa"], ["ba", "Bashkir"], ["jw", "Javanese"],
    ["su", "Sundanese"],
  ] as const
).map(([value, label]) => ({ value, label }));

// The spoken-language choice offers the two written forms of Chinese instead of plain Chinese.
export const SELECTION_LANGUAGES = LANGUAGES.filter((l) => l.value !== "zh");
// The model filter matches languages, not detection or written forms.
export const FILTER_LANGUAGES = LANGUAGES.filter((l) => !["auto", "zh-Hans", "zh-Hant"].includes(l.value));

export function baseLanguageCode(code: string): string {
  const base = code.split("-")[0];
  if (base === "nb") return "no";
  if (base === "fil") return "tl";
  return base;
}

export function supportsLanguage(codes: readonly string[], code: string): boolean {
  const wanted = baseLanguageCode(code);
  return codes.some((c) => baseLanguageCode(c) === wanted);
}

export function distinctBaseCodes(codes: readonly string[]): string[] {
  return [...new Set(codes.map(baseLanguageCode))];
}

export function languageLabel(code: string): string | undefined {
  return (
    LANGUAGES.find((l) => l.value === code)?.label ?? LANGUAGES.find((l) => l.value === baseLanguageCode(code))?.label
  );
}

// A spoken language's name in the interface language ("Englisch" in a German page), from the
// browser's own names; the English name of the table when the browser has none.
export function localLanguageLabel(code: string, uiLanguage: string): string | undefined {
  const english = languageLabel(code);
  if (!uiLanguage || uiLanguage.split("-")[0] === "en" || code === "auto") return english;
  try {
    const name = new Intl.DisplayNames([uiLanguage], { type: "language", fallback: "none" }).of(code);
    if (name) return name.charAt(0).toLocaleUpperCase(uiLanguage) + name.slice(1);
  } catch {
    // A code the browser does not know as a language tag.
  }
  return english;
}
