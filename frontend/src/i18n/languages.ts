// The interface languages and the rules that map a stored or system locale onto one of them.

export interface LanguageMetadata {
  name: string;
  nativeName: string;
  priority: number;
  direction?: "rtl";
}

export const LANGUAGE_METADATA: Record<string, LanguageMetadata> = {
  en: { name: "English", nativeName: "English", priority: 1 },
  zh: { name: "Simplified Chinese", nativeName: "简体中文", priority: 2 },
  "zh-TW": { name: "Traditional Chinese", nativeName: "繁體中文", priority: 3 },
  es: { name: "Spanish", nativeName: "Español", priority: 4 },
  fr: { name: "French", nativeName: "Français", priority: 5 },
  de: { name: "German", nativeName: "Deutsch", priority: 6 },
  ja: { name: "Japanese", nativeName: "日本語", priority: 7 },
  ko: { name: "Korean", nativeName: "한국어", priority: 8 },
  vi: { name: "Vietnamese", nativeName: "Tiếng Việt", priority: 9 },
  pl: { name: "Polish", nativeName: "Polski", priority: 10 },
  it: { name: "Italian", nativeName: "Italiano", priority: 11 },
  ru: { name: "Russian", nativeName: "Русский", priority: 12 },
  uk: { name: "Ukrainian", nativeName: "Українська", priority: 13 },
  pt: { name: "Portuguese", nativeName: "Português", priority: 14 },
  cs: { name: "Czech", nativeName: "Čeština", priority: 15 },
  tr: { name: "Turkish", nativeName: "Türkçe", priority: 16 },
  ar: { name: "Arabic", nativeName: "العربية", priority: 17, direction: "rtl" },
  he: { name: "Hebrew", nativeName: "עברית", priority: 18, direction: "rtl" },
  hi: { name: "Hindi", nativeName: "हिन्दी", priority: 19 },
  id: { name: "Indonesian", nativeName: "Bahasa Indonesia", priority: 20 },
  nl: { name: "Dutch", nativeName: "Nederlands", priority: 21 },
  sv: { name: "Swedish", nativeName: "Svenska", priority: 22 },
  th: { name: "Thai", nativeName: "ไทย", priority: 23 },
  bg: { name: "Bulgarian", nativeName: "Български", priority: 24 },
  ne: { name: "Nepali", nativeName: "नेपाली", priority: 25 },
  da: { name: "Danish", nativeName: "Dansk", priority: 26 },
  ca: { name: "Catalan", nativeName: "Català", priority: 27 },
};

export interface SupportedLanguage {
  code: string;
  name: string;
  nativeName: string;
  priority?: number;
}

// One entry per translation document, by priority; documents without metadata are still
// offered (named by their code) after the others.
export function buildSupportedLanguages(
  codes: string[],
  warn: (message: string) => void = (message) => console.warn(message),
): SupportedLanguage[] {
  const entries = codes.map((code): SupportedLanguage => {
    const meta = LANGUAGE_METADATA[code];
    if (!meta) {
      warn(`Missing metadata for locale "${code}" in languages`);
      return { code, name: code, nativeName: code };
    }
    return { code, name: meta.name, nativeName: meta.nativeName, priority: meta.priority };
  });
  return entries.sort((a, b) => {
    if (a.priority !== undefined && b.priority !== undefined) return a.priority - b.priority;
    if (a.priority !== undefined) return -1;
    if (b.priority !== undefined) return 1;
    return a.name.localeCompare(b.name);
  });
}

// Maps any locale text onto a supported code, or undefined when none fits.
export function resolveLanguageCode(text: string | null | undefined, supported: string[]): string | undefined {
  if (!text) return undefined;
  const normalised = text.toLowerCase().replace(/_/g, "-");
  const parts = normalised.split("-");
  const base = parts[0];
  const hant = parts.includes("hant");
  const hans = parts.includes("hans");
  const traditionalRegion = parts.some((p) => p === "tw" || p === "hk" || p === "mo");
  const find = (candidate: string) => supported.find((code) => code.toLowerCase() === candidate);

  const whole = find(normalised);
  if (whole) return whole;
  let candidate = base;
  if (base === "zh" && (hant || (traditionalRegion && !hans))) candidate = "zh-tw";
  else if (base === "yue") candidate = hans ? "zh" : "zh-tw";
  return find(candidate);
}

export function getLanguageDirection(code: string): "rtl" | "ltr" {
  const base = code.split("-")[0].toLowerCase();
  return LANGUAGE_METADATA[base]?.direction === "rtl" ? "rtl" : "ltr";
}

export function applyDocumentLanguage(code: string, root: HTMLElement = document.documentElement): void {
  root.setAttribute("dir", getLanguageDirection(code));
  root.setAttribute("lang", code);
}
