// The interface theme: one attribute on the page root selects the palette, and the last value
// applied is remembered so the next page starts in it without a flash.
import type { Result } from "./native";
import type { AppSettings, ThemeValue } from "./types";

export const THEMES: readonly ThemeValue[] = ["system", "light", "dark"];
export const THEME_STORAGE_KEY = "parlen.theme";

export function isTheme(value: unknown): value is ThemeValue {
  return typeof value === "string" && (THEMES as readonly string[]).includes(value);
}

export function applyTheme(theme: ThemeValue, root: HTMLElement = document.documentElement): void {
  if (theme === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", theme);
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, theme);
  } catch {
    // Storage may be unavailable; the theme still applies to this page.
  }
}

export function getStoredTheme(): ThemeValue {
  try {
    const stored = window.localStorage.getItem(THEME_STORAGE_KEY);
    return isTheme(stored) ? stored : "system";
  } catch {
    return "system";
  }
}

export async function syncThemeFromSettings(read: () => Promise<Result<AppSettings>>): Promise<void> {
  try {
    const result = await read();
    if (result.status !== "ok") return;
    applyTheme(isTheme(result.data.theme) ? result.data.theme : "system");
  } catch (error) {
    console.warn("Failed to sync theme from settings:", error);
  }
}
