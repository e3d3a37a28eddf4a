// The release notes built into the page, and which one the What's New dialog shows.

export interface ReleaseNote {
  version: string;
  markdown: string;
}

type Version = [number, number, number];

export function parseVersion(text: string | null | undefined): Version | null {
  if (!text) return null;
  const match = /^[vV]?(\d+)\.(\d+)\.(\d+)/.exec(text.trim());
  return match ? [Number(match[1]), Number(match[2]), Number(match[3])] : null;
}

export function compareVersions(a: string, b: string): number {
  const x = parseVersion(a);
  const y = parseVersion(b);
  if (!x || !y) return 0;
  for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] - y[i];
  return 0;
}

const files = import.meta.glob<string>("../../../content/release-notes/*.md", { query: "?raw", import: "default", eager: true });

export function notesFromFiles(entries: Record<string, string>): Record<string, ReleaseNote> {
  const notes: Record<string, ReleaseNote> = {};
  for (const [path, markdown] of Object.entries(entries)) {
    const version = path.split("/").at(-1)!.replace(/\.md$/, "");
    if (parseVersion(version) && /^v?\d+\.\d+\.\d+/.test(version)) notes[version] = { version, markdown };
  }
  return notes;
}

export const RELEASE_NOTES = notesFromFiles(files);

const newestFirst = (notes: ReleaseNote[]) => [...notes].sort((a, b) => compareVersions(b.version, a.version));

export function selectWhatsNewNote(
  current: string,
  lastSeen: string,
  notes: Record<string, ReleaseNote> = RELEASE_NOTES,
): ReleaseNote | null {
  if (!parseVersion(current)) return null;
  const seen = parseVersion(lastSeen) ? lastSeen : null;
  const candidates = Object.values(notes).filter(
    (n) => compareVersions(n.version, current) <= 0 && (seen === null || compareVersions(n.version, seen) > 0),
  );
  return newestFirst(candidates)[0] ?? null;
}

export function latestReleaseNote(notes: Record<string, ReleaseNote> = RELEASE_NOTES): ReleaseNote | null {
  return newestFirst(Object.values(notes))[0] ?? null;
}

// Images only from the notes' own folder; links only to the web and to mail.
export const allowedImage = (src: string | undefined) => !!src && src.startsWith("/release-notes/") && !src.includes("\\") && !src.includes("..");
export const allowedLink = (href: string | undefined) => !!href && /^(https?:|mailto:)/i.test(href);
