import { describe, expect, it } from "vitest";
import { bridgeCheckLine, isSignalRecord } from "./status";

describe("status lines", () => {
  it("reports a reply as JSON", () => {
    expect(bridgeCheckLine("is_portable", false)).toBe("page bridge reply is_portable=false");
  });

  it("recognises the signal thread's record but not a page's echo of it", () => {
    const record = "[2026-12-17][01:45:55][DEBUG][parlen_app_lib::signal_handle] Received SIGUSR1";
    expect(isSignalRecord(record)).toBe(true);
    expect(isSignalRecord(`[2026-12-17][01:45:55][INFO][webview] page received event: ${record}`)).toBe(false);
    expect(isSignalRecord("[2026-12-17][01:45:55][DEBUG][parlen_app_lib] Received SIGUSR1")).toBe(false);
  });
});
