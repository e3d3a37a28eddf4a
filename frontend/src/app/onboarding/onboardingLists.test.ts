import { describe, expect, it } from "vitest";
import type { ModelInfo } from "../../lib/types";
import { downloadCardStatus, onboardingLists, platformClass } from "./onboardingLists";

const model = (id: string, extra: Partial<ModelInfo> = {}) => ({ id, is_downloaded: false, is_recommended: false, source: "Local", ...extra }) as ModelInfo;

describe("model step lists", () => {
  it("puts two recommended models on top, the others below, the rest behind the toggle", () => {
    const models = [
      ...["r1", "r2", "r3", "r4", "r5"].map((id) => model(id, { is_recommended: true })),
      ...["o1", "o2", "o3", "o4"].map((id) => model(id)),
    ];
    const lists = onboardingLists(models);
    expect(lists.topPicks.map((m) => m.id)).toEqual(["r1", "r2"]);
    expect(lists.otherRecommended.map((m) => m.id)).toEqual(["r3", "r4", "r5"]);
    expect(lists.rest.map((m) => m.id)).toEqual(["o1", "o2", "o3", "o4"]);
    expect(lists.downloadable).toHaveLength(9);
  });

  it("never offers a direct-address model for download, but lists it once downloaded", () => {
    const legacy = { Url: { url: "https://example.com/m.bin", sha256: null } };
    const lists = onboardingLists([model("old", { source: legacy }), model("old2", { source: legacy, is_downloaded: true })]);
    expect(lists.downloadable).toEqual([]);
    expect(lists.downloaded.map((m) => m.id)).toEqual(["old2"]);
  });

  it("reports extraction before verification before download", () => {
    const sets = { extracting: new Set(["a"]), verifying: new Set(["a", "b"]), downloading: new Set(["a", "b", "c"]) };
    expect(["a", "b", "c", "d"].map((id) => downloadCardStatus(id, sets))).toEqual(["extracting", "verifying", "downloading", "downloadable"]);
  });

  it("treats every platform but macOS and Windows as needing no permissions", () => {
    expect(["macos", "windows", "linux", "freebsd"].map(platformClass)).toEqual(["macos", "windows", "other", "other"]);
  });
});
