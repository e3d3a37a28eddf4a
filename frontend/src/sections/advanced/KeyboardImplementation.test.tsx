import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import "../../i18n";
import type { ShortcutServiceStatus } from "../../lib/types";
import { installFakeNative, settle } from "../../testing/fakeNative";
import { AdvancedSettings } from "./AdvancedSettings";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function status(provider: ShortcutServiceStatus["provider"]): ShortcutServiceStatus {
  return { provider, own_hook_available: provider === "key_grabs", triggers: {}, commands: [], desktop: "other" };
}

describe("Keyboard Implementation", () => {
  async function options(service: ShortcutServiceStatus) {
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    installFakeNative({
      get_app_settings: () => ({ bindings: {}, experimental_enabled: true, keyboard_implementation: "shell_service", app_language: "en" }),
      get_shortcut_service_status: () => service,
      get_available_accelerators: () => ({ transcribe: ["auto"], ort: ["auto"], gpu_devices: [] }),
      get_available_typing_tools: () => ["auto"],
      is_tray_host_available: () => true,
    });
    render(<AdvancedSettings />);
    await act(() => settle(20));
    const current = screen.getByText("GTK Global Shortcut").closest("button")!;
    await act(async () => {
      fireEvent.click(current);
      await settle();
    });
    return screen.getAllByRole("option").map((option) => option.textContent ?? "");
  }

  it("does not offer the own hook in a Wayland session", async () => {
    expect((await options(status("portal"))).some((label) => label.includes("Parlen Keys"))).toBe(false);
  });
  it("offers it on X11", async () => {
    expect((await options(status("key_grabs"))).some((label) => label.includes("Parlen Keys"))).toBe(true);
  });
});
