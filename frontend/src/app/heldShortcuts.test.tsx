// Keys another application already holds are reported in this platform's words: a toast naming
// the keys and where to change them, a line under the binding's row, and the recorder's own
// answer when the user picks such keys. Not the Secure Input banner.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterAll, describe, expect, it, vi } from "vitest";
import "../i18n";
import { installFakeNative, quietDesktopAnswers, settle } from "../testing/fakeNative";
import App from "./App";

// The toaster removes a closed toast on a timer of its own (200 ms); let those timers run
// while the page environment still exists rather than after it is torn down.
afterAll(async () => {
  cleanup();
  await new Promise((resolve) => setTimeout(resolve, 300));
});

const binding = (id: string, name: string, current: string) => ({
  id, name, description: "", default_binding: "ctrl+alt+space", current_binding: current,
});

const HELD_ERROR = "Failed to register shortcut: Couldn't register shortcut 'ctrl+option+j': the combination is held by another application";

describe("keys another application holds", () => {
  it("are named in a toast and under their row, and a recording of such keys is refused in the same words", async () => {
    let held = [{ binding_id: "transcribe", shortcut: "option+space" }];
    const native = installFakeNative({
      get_app_settings: () => ({
        bindings: {
          transcribe: binding("transcribe", "Transcribe", "option+space"),
          cancel: binding("cancel", "Cancel", "escape"),
          transcribe_with_post_process: binding("transcribe_with_post_process", "Post", "ctrl+alt+shift+space"),
        },
        onboarding_completed: true, debug_mode: false, post_process_enabled: false, keyboard_implementation: "shell_service",
      }),
      ...quietDesktopAnswers,
      get_held_shortcuts: () => held,
      "plugin:app|version": () => "0.3.1",
      initialize_input_simulator: () => null,
      initialize_shortcuts: () => null,
      get_available_microphones: () => [],
      get_available_output_devices: () => [],
      suspend_all_bindings: () => null,
      resume_all_bindings: () => null,
      change_binding: ({ binding: text }) =>
        text === "ctrl+option+j"
          ? { success: false, binding: null, error: HELD_ERROR }
          : { success: true, binding: binding("transcribe", "Transcribe", text as string), error: null },
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(<App platform="linux" />);
    await act(() => settle(20));

    // Held at start-up: one toast, and the line under the General row, in Linux key names.
    expect(await screen.findByText("Shortcut Already in Use")).toBeTruthy();
    expect(
      screen.getByText("Another application already uses Alt + Space. Choose different keys for Transcribe Shortcut in General."),
    ).toBeTruthy();
    expect(screen.getByRole("status").textContent).toBe(
      "Another application already uses Alt + Space, so this shortcut cannot work. Click it to record different keys.",
    );
    expect(screen.queryByText(/blocking 1 shortcut/)).toBeNull();

    // The post-processing hotkey lives in the Post Process section; the same list again says nothing new.
    held = [...held, { binding_id: "transcribe_with_post_process", shortcut: "ctrl+alt+shift+space" }];
    await act(async () => {
      native.emit("held-shortcuts-changed", held);
      native.emit("held-shortcuts-changed", held);
      await settle();
    });
    expect(
      screen.getAllByText(
        "Another application already uses Ctrl + Alt + Shift + Space. Choose different keys for Post-Processing Hotkey in Post Process.",
      ),
    ).toHaveLength(1);
    expect(screen.getAllByText(/^Another application already uses Alt \+ Space\. Choose/)).toHaveLength(1);

    // Recording keys that are held too: the recorder says so in the same words, not as a failure text.
    fireEvent.click(document.querySelector("[data-shortcut-box=transcribe]")!);
    await act(async () => {
      for (const [code, key] of [["ControlLeft", "Control"], ["AltLeft", "Alt"], ["KeyJ", "j"]]) fireEvent.keyDown(window, { code, key });
      for (const [code, key] of [["KeyJ", "j"], ["AltLeft", "Alt"], ["ControlLeft", "Control"]]) fireEvent.keyUp(window, { code, key });
      await settle(20);
    });
    expect(native.callsOf("change_binding")[0]).toEqual({ id: "transcribe", binding: "ctrl+option+j" });
    expect(await screen.findByText("Another application already uses Ctrl + Alt + J. Choose different keys.")).toBeTruthy();
    expect(screen.queryByText(/Failed to set shortcut/)).toBeNull();

    // Moving the binding to free keys clears the line.
    await act(async () => {
      native.emit("held-shortcuts-changed", []);
      await settle();
    });
    expect(screen.queryByRole("status")).toBeNull();
  });
});
