import { describe, expect, it } from "vitest";
import { applyDownloadMessage, DOWNLOAD_PAGE, findInstallerUrl, updateClickable, updateText, type UpdateView } from "./updateState";

const idle: UpdateView = { enabled: true, installing: false, progress: 0, checking: false, upToDate: false, updateAvailable: false };

describe("update control text", () => {
  it.each<[Partial<UpdateView>, string, string | undefined]>([
    [{ enabled: false, updateAvailable: true }, "footer.updateCheckingDisabled", undefined],
    [{ installing: true, progress: 5 }, "footer.downloading", "  5"],
    [{ installing: true, progress: 42 }, "footer.downloading", " 42"],
    [{ installing: true, progress: 100 }, "footer.installing", undefined],
    [{ installing: true, progress: 0 }, "footer.preparing", undefined],
    [{ checking: true }, "footer.checkingUpdates", undefined],
    [{ upToDate: true }, "footer.upToDate", undefined],
    [{ updateAvailable: true }, "footer.updateAvailableShort", undefined],
    [{}, "footer.checkForUpdates", undefined],
  ])("%j reads %s", (view, key, progress) => expect(updateText({ ...idle, ...view })).toEqual(progress ? { key, progress } : { key }));

  it("is a button only when a click can do something", () => {
    expect(updateClickable(idle)).toBe(true);
    expect(updateClickable({ ...idle, upToDate: true })).toBe(false);
    expect(updateClickable({ ...idle, enabled: false })).toBe(false);
    expect(updateClickable({ ...idle, checking: true })).toBe(false);
  });
});

describe("installer address", () => {
  const manifest = { platforms: { "windows-x86_64-nsis": { url: "https://example.com/setup.exe" }, "windows-aarch64-nsis": { url: 7 } } };
  it.each([
    [manifest, "windows", "x86_64", "https://example.com/setup.exe"],
    [manifest, "windows", "aarch64", DOWNLOAD_PAGE],
    [manifest, "windows", "riscv64", DOWNLOAD_PAGE],
    [{}, "windows", "x86_64", DOWNLOAD_PAGE],
    [null, "windows", "x86_64", DOWNLOAD_PAGE],
    [manifest, "linux", "x86_64", DOWNLOAD_PAGE],
  ])("%j on %s %s", (raw, platform, arch, url) => expect(findInstallerUrl(raw, platform, arch)).toBe(url));
});

describe("download progress", () => {
  it("counts chunks against the announced length", () => {
    let c = applyDownloadMessage({ downloaded: 0, total: 0, progress: 0 }, { event: "Started", data: { contentLength: 1000 } });
    c = applyDownloadMessage(c, { event: "Progress", data: { chunkLength: 50 } });
    expect(c.progress).toBe(5);
    c = applyDownloadMessage(c, { event: "Progress", data: { chunkLength: 2000 } });
    expect(c.progress).toBe(100);
    expect(applyDownloadMessage(c, { event: "Finished" })).toBe(c);
  });

  it("stays at 0 without a content length", () => {
    let c = applyDownloadMessage({ downloaded: 0, total: 0, progress: 0 }, { event: "Started", data: {} });
    c = applyDownloadMessage(c, { event: "Progress", data: { chunkLength: 50 } });
    expect(c.progress).toBe(0);
  });
});
