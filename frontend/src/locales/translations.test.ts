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

  it("plural keys come in pairs", () => {
    for (const key of english.keys()) {
      if (key.endsWith("_one")) expect(english.has(key.replace(/_one$/, "_other")), key).toBe(true);
      if (key.endsWith("_other")) expect(english.has(key.replace(/_other$/, "_one")), key).toBe(true);
    }
  });
});
