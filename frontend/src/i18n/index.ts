// Translation set-up shared by both pages: every document is bundled, English is the start
// language and the fallback, and the stored interface language is applied as soon as the
// settings answer.
import i18n from "i18next";
import { initReactI18next } from "react-i18next";
import { commands, shell } from "../lib/native";
import { applyDocumentLanguage, buildSupportedLanguages, resolveLanguageCode } from "./languages";

const documents = import.meta.glob<{ default: Record<string, unknown> }>("../locales/*/translation.json", {
  eager: true,
});

export const resources: Record<string, { translation: Record<string, unknown> }> = {};
for (const [path, module] of Object.entries(documents)) {
  const code = path.split("/").at(-2)!;
  resources[code] = { translation: module.default };
}

export const SUPPORTED_LANGUAGES = buildSupportedLanguages(Object.keys(resources));
const supportedCodes = SUPPORTED_LANGUAGES.map((l) => l.code);

export function resolveSupported(text: string | null | undefined): string | undefined {
  return resolveLanguageCode(text, supportedCodes);
}

void i18n.use(initReactI18next).init({
  resources,
  lng: "en",
  fallbackLng: "en",
  interpolation: { escapeValue: false },
  initImmediate: false,
  returnNull: false,
  showSupportNotice: false,
});

i18n.on("languageChanged", (code) => applyDocumentLanguage(code));

async function switchTo(code: string | undefined): Promise<void> {
  if (code && code !== i18n.language) await i18n.changeLanguage(code);
}

export async function syncLanguageFromSettings(): Promise<void> {
  try {
    const result = await commands.getAppSettings();
    if (result.status === "ok" && result.data.app_language) {
      await switchTo(resolveSupported(result.data.app_language));
      return;
    }
    await switchTo(resolveSupported(await shell.osLocale()));
  } catch (error) {
    console.warn("Failed to sync language from settings:", error);
  }
}

// Plural forms are picked here rather than by i18next, so that languages with more forms
// than "one" and "other" still find their texts.
export function pluralKey(key: string, count: number): string {
  return `${key}_${count === 1 ? "one" : "other"}`;
}

void syncLanguageFromSettings();

export default i18n;
