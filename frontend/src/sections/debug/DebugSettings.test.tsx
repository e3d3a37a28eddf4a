import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import "../../i18n";
import { installFakeNative, settle } from "../../testing/fakeNative";
import { DebugSettings } from "./DebugSettings";

afterEach(cleanup);

describe("Debug section", () => {
  it.each([
    ["the running version", () => "0.3.1", "New in Parlen v0.3.1"],
    ["the note's version when the running one cannot be read", () => {
      throw new Error("no version");
    }, "New in Parlen v0.3.0"],
  ])("titles the What's New preview with %s", async (_, version, title) => {
    installFakeNative({
      get_app_settings: () => ({ bindings: {}, debug_mode: true }),
      get_default_settings: () => ({ bindings: {} }),
      is_update_checks_locked: () => false,
      check_custom_sounds: () => ({ start: false, stop: false }),
      get_desktop_session: () => "X11 (WAYLAND_DISPLAY unset, XDG_SESSION_TYPE=x11, DISPLAY=:0)",
      "plugin:app|version": version,
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(<DebugSettings />);
    await act(() => settle());
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Preview" }));
      await settle();
    });
    expect(screen.getByRole("dialog").textContent).toContain(title);
  });

  it("shows the desktop session the app found at start", async () => {
    const line =
      "Wayland (WAYLAND_DISPLAY=wayland-1, XDG_SESSION_TYPE=wayland, DISPLAY unset); windows: Wayland; compositor offers: layer shell";
    installFakeNative({
      get_app_settings: () => ({ bindings: {}, debug_mode: true }),
      get_default_settings: () => ({ bindings: {} }),
      is_update_checks_locked: () => false,
      check_custom_sounds: () => ({ start: false, stop: false }),
      get_desktop_session: () => line,
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(<DebugSettings />);
    await act(() => settle());
    expect(screen.getByText("Desktop Session")).toBeTruthy();
    expect(screen.getByTestId("desktop-session").textContent).toBe(line);
  });
});
