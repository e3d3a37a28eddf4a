import { act, cleanup } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeNative, settle } from "./testing/fakeNative";

// What the bridge self-check touches: a stored setting, a store file and a log subscription.
const CHECK_COMMANDS = ["is_portable", "change_show_whats_new_on_update_setting", "plugin:store|load", "plugin:store|set"];

async function startPage(search: string) {
  window.history.replaceState(null, "", `/${search}`);
  document.body.innerHTML = '<div id="root"></div>';
  const native = installFakeNative({
    "plugin:os|platform": () => "linux",
    "plugin:log|log": () => null,
    get_app_settings: () => ({ bindings: {}, onboarding_completed: true, show_whats_new_on_update: true, selected_language: "auto" }),
    change_show_whats_new_on_update_setting: () => null,
    is_portable: () => false,
  });
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.resetModules();
  await act(async () => {
    await import("./main");
    await settle(40);
  });
  return native;
}

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("page start", () => {
  it("runs no bridge self-check for a user's start", async () => {
    const native = await startPage("");
    expect(native.callsOf("get_app_settings").length).toBeGreaterThan(0);
    const called = new Set(native.calls.map((c) => c.cmd));
    expect(CHECK_COMMANDS.filter((cmd) => called.has(cmd))).toEqual([]);
  });

  it("runs it when the desktop tests ask for it", async () => {
    const native = await startPage("?bridge-check");
    // The check is a chunk of its own, loaded on demand.
    await vi.waitFor(() => expect(native.callsOf("change_show_whats_new_on_update_setting")).toEqual([{ enabled: true }]), {
      timeout: 15000,
    });
    expect(native.callsOf("is_portable")).toHaveLength(1);
  });
});
