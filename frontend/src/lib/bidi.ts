// Right-to-left pages: which way a range input's filled part grows, and text runs that must
// stay left to right inside a translated sentence.
import { getLanguageDirection } from "../i18n/languages";

// A range input runs from its start edge: from the right in a right-to-left page. Its track's
// fill must grow from the same edge or the thumb and the fill part ways.
export function trackGradient(language: string, fillPercent: number, filled: string, rest: string): string {
  const towards = getLanguageDirection(language) === "rtl" ? "left" : "right";
  return `linear-gradient(to ${towards}, ${filled} 0%, ${filled} ${fillPercent}%, ${rest} ${fillPercent}%, ${rest} 100%)`;
}

const LRI = "\u2066";
const PDI = "\u2069";
// Placeholders such as ${output}: their braces would be mirrored and the dollar sign moved
// to the other end in a right-to-left sentence.
const PLACEHOLDER = /\$\{[^}]*\}/g;

export function isolatePlaceholders(text: string): string {
  return text.replace(PLACEHOLDER, (token) => `${LRI}${token}${PDI}`);
}
