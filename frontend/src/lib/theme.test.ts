import { afterEach, describe, expect, it, vi } from "vitest";
import { applyTheme, getStoredTheme, syncThemeFromSettings, THEME_STORAGE_KEY } from "./theme";
import type { AppSettings } from "./types";

const root = document.documentElement;

afterEach(() => {
  vi.restoreAllMocks();
  localStorage.clear();
  root.removeAttribute("data-theme");
});

describe("theme", () => {
  it("forces a palette with data-theme, removes it for system, and remembers the value", () => {
    applyTheme("dark");
    expect(root.getAttribute("data-theme")).toBe("dark");
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe("dark");
    applyTheme("system");
    expect(root.hasAttribute("data-theme")).toBe(false);
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe("system");
  });

  it.each([
    [null, "system"],
    ["blue", "system"],
    ["light", "light"],
    ["dark", "dark"],
  ])("stored %s starts the page in %s", (stored, expected) => {
    if (stored !== null) localStorage.setItem(THEME_STORAGE_KEY, stored);
    expect(getStoredTheme()).toBe(expected);
  });

  it("carries on when storage cannot be used", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(getStoredTheme()).toBe("system");
    expect(() => applyTheme("light")).not.toThrow();
    expect(root.getAttribute("data-theme")).toBe("light");
  });

  it("follows the settings: absent theme is system, an error answer changes nothing, a failure warns", async () => {
    applyTheme("dark");
    await syncThemeFromSettings(async () => ({ status: "error", error: "no" }));
    expect(root.getAttribute("data-theme")).toBe("dark");

    await syncThemeFromSettings(async () => ({ status: "ok", data: { bindings: {} } as AppSettings }));
    expect(root.hasAttribute("data-theme")).toBe(false);
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe("system");

    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await syncThemeFromSettings(() => Promise.reject("gone"));
    expect(warn).toHaveBeenCalledWith("Failed to sync theme from settings:", "gone");
  });
});
