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
