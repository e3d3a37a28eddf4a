import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import "../../i18n";
import { useSettingsStore } from "../../stores/settingsStore";
import { installFakeNative, quietDesktopAnswers, settle } from "../../testing/fakeNative";
import { ShortcutInput } from "./ShortcutInput";

vi.mock("sonner", () => ({ toast: { error: vi.fn() } }));

const binding = (current: string) => ({ id: "transcribe", name: "Transcribe", description: "", default_binding: "ctrl+space", current_binding: current });

// The native side as the global-shortcut back end keeps it: which keys each binding holds, and
// whether every binding is suspended while the page records. A change first releases the
// binding's old keys; the keys another application holds are refused.
let registered: Map<string, string>;
let suspended: boolean;

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  useSettingsStore.setState({ initialized: false, isLoading: true, settings: null });
  registered = new Map([["transcribe", "ctrl+space"]]);
  suspended = false;
  installFakeNative({
    ...quietDesktopAnswers,
    get_app_settings: () => ({ bindings: { transcribe: binding(registered.get("transcribe") ?? "") }, keyboard_implementation: "shell_service" }),
    get_shortcut_service_status: () => ({ provider: "key_grabs", own_hook_available: true, triggers: {}, commands: [], desktop: "other" }),
    suspend_all_bindings: () => {
      suspended = true;
    },
    resume_all_bindings: () => {
      suspended = false;
    },
    change_binding: ({ id, binding: keys }) => {
      registered.delete(id as string);
      if (keys === "shift+f12") return { success: false, binding: null, error: "shift+f12 is taken" };
      registered.set(id as string, keys as string);
      return { success: true, binding: binding(keys as string), error: null };
    },
  });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

async function shownRow() {
  const view = render(<ShortcutInput id="transcribe" />);
  await act(() => settle(20));
  const box = () => view.container.querySelector('[data-shortcut-box="transcribe"]') as HTMLElement;
  const startRecording = async () => {
    await act(async () => {
      fireEvent.click(box());
      await settle();
    });
  };
  return { view, box, startRecording };
}

describe("shortcut recorder of the global-shortcut back end", () => {
  it.each([
    // Pressed in order, released in reverse; the last release commits.
    [["ShiftLeft", "F10"], "shift+f10", "Shift + F10"],
    [["ControlLeft", "AltLeft", "F24"], "ctrl+option+f24", "Ctrl + Alt + F24"],
    // Refused: the previous shortcut is registered again.
    [["ShiftLeft", "F12"], "ctrl+space", "Ctrl + Space"],
  ])("recording %j leaves %s working", async (codes, working, shown) => {
    const { box, startRecording } = await shownRow();
    await startRecording();
    expect(suspended).toBe(true);
    await act(async () => {
      for (const code of codes) fireEvent.keyDown(window, { code, key: code });
      for (const code of [...codes].reverse()) fireEvent.keyUp(window, { code, key: code });
      await settle(20);
    });
    expect(registered.get("transcribe")).toBe(working);
    expect(suspended).toBe(false);
    expect(box().textContent).toBe(shown);
  });

  // The keyboard's own navigation is never recorded: the stored shortcut stays and the
  // recording ends. A modifier other than Shift makes them an ordinary key again.
  it.each([
    ["Tab", "ctrl+space", ["Tab"]],
    ["Shift+Tab", "ctrl+space", ["ShiftLeft", "Tab"]],
    ["Escape", "ctrl+space", ["Escape"]],
    ["Ctrl+Tab", "ctrl+tab", ["ControlLeft", "Tab"]],
    ["Ctrl+Escape", "ctrl+esc", ["ControlLeft", "Escape"]],
  ])("%s while recording leaves %s stored", async (_name, working, codes) => {
    const { box, startRecording } = await shownRow();
    await startRecording();
    await act(async () => {
      for (const code of codes) fireEvent.keyDown(window, { code, key: code });
      for (const code of [...codes].reverse()) fireEvent.keyUp(window, { code, key: code });
      await settle(20);
    });
    expect(registered.get("transcribe")).toBe(working);
    expect(useSettingsStore.getState().settings?.bindings?.transcribe?.current_binding).toBe(working);
    expect(suspended).toBe(false);
    expect(box().textContent).not.toBe("Press keys...");
  });

  it("ends the recording with the stored shortcut when the focus leaves the box", async () => {
    const { box, startRecording } = await shownRow();
    await startRecording();
    expect(suspended).toBe(true);
    await act(async () => {
      fireEvent.blur(box());
      await settle(20);
    });
    expect(suspended).toBe(false);
    expect(registered.get("transcribe")).toBe("ctrl+space");
    expect(box().textContent).toBe("Ctrl + Space");
  });

  it("resumes the global shortcuts when the row goes away while recording", async () => {
    const { view, startRecording } = await shownRow();
    await startRecording();
    expect(suspended).toBe(true);
    view.unmount();
    await settle();
    expect(suspended).toBe(false);
    expect(registered.get("transcribe")).toBe("ctrl+space");
  });
});

describe("shortcut recorder of the own keyboard hook", () => {
  // The hook reports keys from the native side; the same keys leave its recording.
  it.each([
    ["Tab", "ctrl+space", { modifiers: [], key: "tab", hotkey_string: "tab" }],
    ["Shift+Tab", "ctrl+space", { modifiers: ["shift"], key: "tab", hotkey_string: "shift+tab" }],
    ["Escape", "ctrl+space", { modifiers: [], key: "escape", hotkey_string: "escape" }],
    ["Ctrl+Tab", "ctrl+tab", { modifiers: ["ctrl"], key: "tab", hotkey_string: "ctrl+tab" }],
  ])("%s while recording leaves %s stored", async (_name, working, keys) => {
    let recordingStopped = false;
    const native = installFakeNative({
      ...quietDesktopAnswers,
      get_app_settings: () => ({ bindings: { transcribe: binding(registered.get("transcribe") ?? "") }, keyboard_implementation: "quiro_keys" }),
      get_shortcut_service_status: () => ({ provider: "key_grabs", own_hook_available: true, triggers: {}, commands: [], desktop: "other" }),
      start_quiro_keys_recording: () => null,
      stop_quiro_keys_recording: () => {
        recordingStopped = true;
      },
      change_binding: ({ id, binding: value }) => {
        registered.set(id as string, value as string);
        return { success: true, binding: binding(value as string), error: null };
      },
    });
    const { startRecording } = await shownRow();
    await startRecording();
    await act(async () => {
      native.emit("quiro-keys-event", { ...keys, is_key_down: true });
      native.emit("quiro-keys-event", { ...keys, modifiers: [], is_key_down: false });
      await settle(20);
    });
    expect(registered.get("transcribe")).toBe(working);
    expect(recordingStopped).toBe(true);
  });
});
