import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import "../../i18n";
import { installFakeNative, Refusal, type FakeNative } from "../../testing/fakeNative";
import { PermissionsOnboarding, POLL_INTERVAL_MS } from "./PermissionsOnboarding";

vi.mock("sonner", () => ({ toast: { error: vi.fn() } }));
import { toast } from "sonner";

const PERMISSIONS = "plugin:macos-permissions|";

// The system's permission settings as the shell reports them; a request only opens the
// system's dialog, and the user's answer shows in a later check.
let granted: { accessibility: boolean; microphone: boolean };
let native: FakeNative;
let completed: number;

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.mocked(toast.error).mockClear();
  granted = { accessibility: false, microphone: false };
  completed = 0;
  native = installFakeNative({
    [`${PERMISSIONS}check_accessibility_permission`]: () => granted.accessibility,
    [`${PERMISSIONS}check_microphone_permission`]: () => granted.microphone,
    [`${PERMISSIONS}request_accessibility_permission`]: () => null,
    [`${PERMISSIONS}request_microphone_permission`]: () => null,
    initialize_input_simulator: () => null,
    initialize_shortcuts: () => null,
    get_available_microphones: () => [{ index: "0", name: "USB", is_default: true }],
    get_available_output_devices: () => [],
  });
});
afterEach(() => {
  cleanup();
  document.documentElement.removeAttribute("data-platform");
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const pass = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

async function shownOn(platform: string) {
  document.documentElement.setAttribute("data-platform", platform);
  render(<PermissionsOnboarding onComplete={() => completed++} />);
  await pass(0);
}

const card = (title: string) => within(screen.getByText(title).parentElement as HTMLElement);

async function grant(title: string) {
  await act(async () => {
    fireEvent.click(card(title).getByRole("button", { name: "Grant Permission" }));
    await vi.advanceTimersByTimeAsync(0);
  });
}

describe("the first-run permissions step", () => {
  it.each([
    ["linux", false],
    ["macos", true],
  ])("on %s with every permission granted before (%s) passes without asking", async (platform, before) => {
    granted = { accessibility: before, microphone: before };
    await shownOn(platform);
    await pass(1000);
    expect(completed).toBe(1);
    expect(native.calls.filter((c) => c.cmd.startsWith(`${PERMISSIONS}request`))).toEqual([]);
    expect(native.callsOf("initialize_input_simulator")).toHaveLength(before ? 1 : 0);
  });

  it("waits for each permission the user grants, then starts the input and moves on", async () => {
    await shownOn("macos");
    await grant("Microphone Access");
    expect(card("Microphone Access").getByText("Waiting...")).toBeTruthy();
    granted.microphone = true;
    await pass(POLL_INTERVAL_MS);
    expect(card("Microphone Access").getByText("Granted")).toBeTruthy();
    expect(native.callsOf("initialize_input_simulator")).toHaveLength(0);

    await grant("Accessibility Access");
    granted.accessibility = true;
    await pass(POLL_INTERVAL_MS);
    expect(screen.getByText("All set!")).toBeTruthy();
    expect(native.callsOf("initialize_input_simulator")).toHaveLength(1);
    expect(native.callsOf("initialize_shortcuts")).toHaveLength(1);
    await pass(1000);
    expect(completed).toBe(1);
    expect(native.callsOf("get_available_microphones")).toHaveLength(1);
  });

  it("stays on the step while the user refuses, and stops asking after checks that keep failing", async () => {
    await shownOn("macos");
    await grant("Microphone Access");
    await pass(5 * POLL_INTERVAL_MS);
    expect(card("Microphone Access").getByText("Waiting...")).toBeTruthy();
    expect(completed).toBe(0);

    native.handle(`${PERMISSIONS}check_microphone_permission`, () => {
      throw new Refusal("permission service gone");
    });
    await pass(3 * POLL_INTERVAL_MS);
    expect(toast.error).toHaveBeenCalledWith("Failed to check permissions. Please try again.");
    const checks = native.callsOf(`${PERMISSIONS}check_microphone_permission`).length;
    await pass(5 * POLL_INTERVAL_MS);
    expect(native.callsOf(`${PERMISSIONS}check_microphone_permission`)).toHaveLength(checks);
    expect(completed).toBe(0);
  });

  it.each([
    ["macos", `${PERMISSIONS}request_microphone_permission`, "Grant Permission"],
    ["windows", "open_microphone_privacy_settings", "Open System Settings"],
  ])("on %s keeps offering the permission when %s fails", async (platform, opener, button) => {
    native.handle("get_windows_microphone_permission_status", () => ({ supported: true, overall_access: "denied" }));
    native.handle(opener, () => {
      throw new Refusal("no permission dialog");
    });
    await shownOn(platform);
    await act(async () => {
      fireEvent.click(card("Microphone Access").getByRole("button", { name: button }));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(toast.error).toHaveBeenCalledWith("Failed to request permission. Please try again.");
    expect(card("Microphone Access").getByRole("button", { name: button })).toBeTruthy();
    await pass(5 * POLL_INTERVAL_MS);
    expect(card("Microphone Access").queryByText("Waiting...")).toBeNull();
    expect(completed).toBe(0);
  });
});
