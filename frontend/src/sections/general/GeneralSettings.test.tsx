import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import "../../i18n";
import type { ShortcutServiceStatus } from "../../lib/types";
import { installFakeNative, settle } from "../../testing/fakeNative";
import { GeneralSettings } from "./GeneralSettings";
import { ShortcutInput } from "./ShortcutInput";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const binding = (id: string, keys: string) => ({ id, name: id, description: "", default_binding: keys, current_binding: keys });

const commandLines = [
  { id: "transcribe", command: "parlen --toggle-transcription" },
  { id: "transcribe_with_post_process", command: "parlen --toggle-post-process" },
  { id: "cancel", command: "parlen --cancel" },
];

function status(
  provider: ShortcutServiceStatus["provider"],
  triggers: Record<string, string> = {},
  desktop: ShortcutServiceStatus["desktop"] = "other",
): ShortcutServiceStatus {
  return { provider, own_hook_available: provider === "key_grabs", triggers, commands: commandLines, desktop };
}

async function showGeneral(service: ShortcutServiceStatus) {
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  const native = installFakeNative({
    get_app_settings: () => ({
      bindings: { transcribe: binding("transcribe", "ctrl+option+space"), cancel: binding("cancel", "escape") },
      keyboard_implementation: "shell_service",
      app_language: "en",
    }),
    get_default_settings: () => ({ bindings: {} }),
    get_shortcut_service_status: () => service,
    check_custom_sounds: () => ({ start: false, stop: false }),
  });
  const view = render(<GeneralSettings />);
  await act(() => settle(20));
  return { native, view };
}

describe("General section's shortcuts", () => {
  it("shows the command lines to bind in the desktop's settings where no portal offers global shortcuts", async () => {
    const { view } = await showGeneral(status("none"));
    const text = view.container.textContent ?? "";
    expect(text).toContain("This Wayland desktop offers no global shortcuts to applications.");
    const lines = within(screen.getByTestId("desktop-shortcut-commands"));
    expect(lines.getByText("parlen --toggle-transcription")).toBeTruthy();
    expect(lines.getByText("parlen --cancel")).toBeTruthy();
    expect(text).toContain("Start or stop a dictation");
    expect(view.container.querySelector("[data-shortcut-box]")).toBeNull();
  });

  it("gives sway the configuration lines to add, keys from the stored shortcuts", async () => {
    const { view } = await showGeneral(status("none", {}, "sway"));
    expect(view.container.textContent).toContain("Add these lines to your sway configuration (~/.config/sway/config)");
    const line = (id: string) => view.container.querySelector(`[data-binding-line="${id}"]`)?.textContent;
    expect(line("transcribe")).toBe("bindsym Ctrl+Alt+space exec parlen --toggle-transcription");
    // A key alone, bound bare in sway, would reach no application any more.
    expect(line("cancel")).toBe("bindsym Ctrl+Alt+Escape exec parlen --cancel");
  });

  it("names GNOME's Settings path and keeps the plain command lines there", async () => {
    const { view } = await showGeneral(status("none", {}, "gnome"));
    expect(view.container.textContent).toContain("Settings › Keyboard › View and Customize Shortcuts › Custom Shortcuts");
    expect(view.container.querySelector('[data-binding-line="transcribe"]')?.textContent).toBe("parlen --toggle-transcription");
  });

  it("offers no shortcut behaviour where the desktop's shortcut only toggles", async () => {
    const { view } = await showGeneral(status("none", {}, "sway"));
    expect(view.container.textContent).not.toContain("Shortcut Behavior");
    cleanup();
    const grabs = await showGeneral(status("key_grabs"));
    expect(grabs.view.container.textContent).toContain("Shortcut Behavior");
  });

  it("shows any other binding's command line in its own row, as the post-processing hotkey's", async () => {
    await showGeneral(status("none"));
    cleanup();
    const row = render(<ShortcutInput id="transcribe_with_post_process" />);
    await act(() => settle(20));
    expect(row.container.querySelector('[data-shortcut-command="transcribe_with_post_process"]')?.textContent).toBe(
      "parlen --toggle-post-process",
    );
    expect(row.container.querySelector("[data-shortcut-box]")).toBeNull();
  });

  it("shows the portal's trigger, not the stored combination, and follows the desktop's changes", async () => {
    const { native, view } = await showGeneral(status("portal", { transcribe: "Ctrl+Alt+Space" }));
    const box = () => view.container.querySelector('[data-shortcut-box="transcribe"]')?.textContent;
    expect(box()).toBe("Ctrl+Alt+Space");
    expect(view.container.querySelector('[data-shortcut-box="cancel"]')?.textContent).toBe("Not assigned");
    expect(view.container.textContent).toContain("Assigned by your desktop; change it in the desktop's shortcut settings");

    await act(async () => {
      native.emit("shortcut-service-changed", status("portal", { transcribe: "Meta+F9", cancel: "Escape" }));
      await settle();
    });
    expect(box()).toBe("Meta+F9");
    // A click records nothing: the desktop owns the trigger.
    await act(async () => {
      fireEvent.click(view.container.querySelector('[data-shortcut-box="transcribe"]')!);
      await settle();
    });
    expect(native.callsOf("suspend_all_bindings")).toHaveLength(0);
  });

  it("on KDE says where the keys are assigned until the portal reports them", async () => {
    const kde = (triggers: Record<string, string>) => status("portal", triggers, "kde");
    const { native, view } = await showGeneral(kde({}));
    const box = () => view.container.querySelector('[data-shortcut-box="transcribe"]')?.textContent;
    expect(box()).toBe("Not assigned");
    expect(view.container.textContent).toContain("Assign keys in System Settings › Shortcuts, under Parlen");
    expect(view.container.textContent).not.toContain("Assigned by your desktop");

    await act(async () => {
      native.emit("shortcut-service-changed", kde({ transcribe: "Ctrl+Alt+Space" }));
      await settle();
    });
    expect(box()).toBe("Ctrl+Alt+Space");
    const row = view.container.querySelector('[data-shortcut-box="transcribe"]')!.parentElement!;
    expect(row.textContent).toContain("Assigned by your desktop; change it in the desktop's shortcut settings");
    expect(row.textContent).not.toContain("System Settings › Shortcuts");
  });

  it("keeps the recorder on X11", async () => {
    const { view } = await showGeneral(status("key_grabs"));
    const box = view.container.querySelector('[data-shortcut-box="transcribe"]');
    expect(box?.tagName).toBe("BUTTON");
    expect(box?.textContent).toMatch(/^Ctrl \+ \w+ \+ Space$/);
    expect(view.container.textContent).not.toContain("This Wayland desktop offers no global shortcuts");
  });
});
