// Every interface language carries every text the English document has, with the same placeholders.
import { describe, expect, it } from "vitest";
import { LANGUAGE_METADATA } from "../i18n/languages";

const documents = import.meta.glob<Record<string, unknown>>("./*/translation.json", { eager: true, import: "default" });
const byCode = Object.fromEntries(Object.entries(documents).map(([path, doc]) => [path.split("/")[1], doc]));

function leaves(node: unknown, prefix = ""): Map<string, string> {
  const out = new Map<string, string>();
  if (typeof node === "string") out.set(prefix, node);
  else if (node && typeof node === "object")
    for (const [key, value] of Object.entries(node)) {
      for (const [k, v] of leaves(value, prefix ? `${prefix}.${key}` : key)) out.set(k, v);
    }
  return out;
}

const placeholders = (text: string) => [...text.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]).sort();

const english = leaves(byCode.en);

describe("translation documents", () => {
  it("exist for exactly the languages of the language table", () => {
    expect(Object.keys(byCode).sort()).toEqual(Object.keys(LANGUAGE_METADATA).sort());
  });

  it.each(Object.keys(byCode).filter((c) => c !== "en"))("%s has the English keys and placeholders", (code) => {
    const doc = leaves(byCode[code]);
    expect([...doc.keys()].sort()).toEqual([...english.keys()].sort());
    for (const [key, text] of english) {
      expect(placeholders(doc.get(key) ?? ""), `${code}: ${key}`).toEqual(placeholders(text));
      expect((doc.get(key) ?? "").trim(), `${code}: ${key}`).not.toBe("");
    }
  });

  // Texts drawn only on macOS, with where that is decided; every other text can reach a Linux
  // user and names this platform's keys and none of the Mac's.
  const MAC_ONLY: Record<string, string> = {
    "errors.micPermissionDenied.macos": "picked by the platform value, so only on macOS",
    "accessibility.permissionsDescription": "the accessibility banner draws nothing on other systems",
    "accessibility.openSettings": "the accessibility banner draws nothing on other systems",
  };
  const MAC_WORDS = /macOS|\bMac\b|\bCmd\b|⌘|⌥|\bOption\s*\+|\+\s*Option\b/;

  it.each(Object.keys(byCode))("%s says nothing of macOS or its keys where Linux users read it", (code) => {
    for (const [key, text] of leaves(byCode[code])) {
      if (key in MAC_ONLY) continue;
      expect(text, `${code}: ${key}`).not.toMatch(MAC_WORDS);
    }
  });

  it("the release notes shown in What's New say nothing of macOS either", () => {
    const notes = import.meta.glob<string>("../../content/release-notes/*.md", { query: "?raw", import: "default", eager: true });
    expect(Object.keys(notes).length).toBeGreaterThan(0);
    for (const [path, text] of Object.entries(notes)) expect(text, path).not.toMatch(MAC_WORDS);
  });

  it("plural keys come in pairs", () => {
    for (const key of english.keys()) {
      if (key.endsWith("_one")) expect(english.has(key.replace(/_one$/, "_other")), key).toBe(true);
      if (key.endsWith("_other")) expect(english.has(key.replace(/_other$/, "_one")), key).toBe(true);
    }
  });
});
