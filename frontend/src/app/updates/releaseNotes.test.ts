import { describe, expect, it } from "vitest";
import {
  allowedImage,
  allowedLink,
  compareVersions,
  latestReleaseNote,
  notesFromFiles,
  parseVersion,
  RELEASE_NOTES,
  selectWhatsNewNote,
} from "./releaseNotes";

describe("versions", () => {
  it.each([
    ["1.2.3", [1, 2, 3]],
    [" v0.3.1 ", [0, 3, 1]],
    ["V2.0.0", [2, 0, 0]],
    ["1.2.3-beta", [1, 2, 3]],
    ["dev", null],
    ["1.2", null],
  ])("%j parses as %j", (text, parsed) => expect(parseVersion(text)).toEqual(parsed));

  it("compares number by number, and unparsable versions as equal", () => {
    expect(compareVersions("0.3.10", "0.3.9")).toBeGreaterThan(0);
    expect(compareVersions("1.0.0", "0.99.99")).toBeGreaterThan(0);
    expect(compareVersions("dev", "0.3.0")).toBe(0);
  });
});

describe("What's New note", () => {
  it("ships the 0.3.0 note and not the folder's README", () => {
    expect(Object.keys(RELEASE_NOTES)).toEqual(["0.3.0"]);
    expect(RELEASE_NOTES["0.3.0"].markdown).toContain("## Streaming models");
    expect(notesFromFiles({ "/x/README.md": "#", "/x/1.0.0.md": "a" })).toEqual({ "1.0.0": { version: "1.0.0", markdown: "a" } });
  });

  it.each([
    ["0.3.1", "0.3.1", null],
    ["0.3.1", "", "0.3.0"],
    ["0.3.1", "0.2.9", "0.3.0"],
    ["0.3.1", "garbage", "0.3.0"],
    ["0.2.5", "", null],
    ["dev", "", null],
  ])("running %s, last seen %j shows %s", (current, seen, version) =>
    expect(selectWhatsNewNote(current, seen)?.version ?? null).toBe(version),
  );

  it("picks the newest candidate", () => {
    const notes = notesFromFiles({ "a/0.3.0.md": "", "a/0.4.0.md": "", "a/0.5.0.md": "" });
    expect(selectWhatsNewNote("0.4.2", "0.2.0", notes)?.version).toBe("0.4.0");
    expect(latestReleaseNote(notes)?.version).toBe("0.5.0");
    expect(latestReleaseNote({})).toBeNull();
  });

  it("draws only the notes' own images and web or mail links", () => {
    expect(allowedImage("/release-notes/0.3.0/a.png")).toBe(true);
    expect(allowedImage("/release-notes/../secret.png")).toBe(false);
    expect(allowedImage("/release-notes/0.3.0\\a.png")).toBe(false);
    expect(allowedImage("https://example.com/a.png")).toBe(false);
    expect(allowedLink("https://example.com")).toBe(true);
    expect(allowedLink("mailto:a@b.c")).toBe(true);
    expect(allowedLink("file:///etc/passwd")).toBe(false);
    expect(allowedLink("javascript:alert(1)")).toBe(false);
  });
});
