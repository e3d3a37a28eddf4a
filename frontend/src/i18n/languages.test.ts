import { describe, expect, it, vi } from "vitest";
import {
  applyDocumentLanguage,
  buildSupportedLanguages,
  getLanguageDirection,
  LANGUAGE_METADATA,
  resolveLanguageCode,
} from "./languages";

const codes = Object.keys(LANGUAGE_METADATA);

describe("resolveLanguageCode", () => {
  it.each([
    ["pt-BR", "pt"],
    ["zh_TW", "zh-TW"],
    ["zh-HK", "zh-TW"],
    ["zh-MO", "zh-TW"],
    ["zh-Hant", "zh-TW"],
    ["zh-Hant-CN", "zh-TW"],
    ["zh-Hans-TW", "zh"],
    ["zh-CN", "zh"],
    ["yue", "zh-TW"],
    ["yue-Hans", "zh"],
    ["en-US", "en"],
    ["EN", "en"],
    ["zh-tw", "zh-TW"],
    ["nb", undefined],
    ["", undefined],
    [null, undefined],
  ])("maps %s to %s", (text, expected) => {
    expect(resolveLanguageCode(text, codes)).toBe(expected);
  });
});

describe("writing direction", () => {
  it.each([
    ["ar", "rtl"],
    ["he", "rtl"],
    ["ar-EG", "rtl"],
    ["HE", "rtl"],
    ["en", "ltr"],
    ["zh-TW", "ltr"],
  ])("%s reads %s", (code, direction) => {
    expect(getLanguageDirection(code)).toBe(direction);
  });

  it("sets dir and lang on the page root and back", () => {
    const root = document.createElement("html");
    applyDocumentLanguage("ar", root);
    expect([root.getAttribute("dir"), root.getAttribute("lang")]).toEqual(["rtl", "ar"]);
    applyDocumentLanguage("de", root);
    expect([root.getAttribute("dir"), root.getAttribute("lang")]).toEqual(["ltr", "de"]);
  });
});

describe("buildSupportedLanguages", () => {
  it("orders by priority and puts documents without metadata last, by name, with a warning", () => {
    const warn = vi.fn();
    const list = buildSupportedLanguages(["xx", "de", "ab", "en", "zh-TW"], warn);
    expect(list.map((l) => l.code)).toEqual(["en", "zh-TW", "de", "ab", "xx"]);
    expect(list[3]).toEqual({ code: "ab", name: "ab", nativeName: "ab" });
    expect(warn).toHaveBeenCalledWith('Missing metadata for locale "xx" in languages');
  });
});
