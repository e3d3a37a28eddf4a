import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeNative, Refusal, settle, type FakeNative } from "../testing/fakeNative";
import { createSettingsStore, DEFAULT_DEVICE_ENTRY } from "./settingsStore";

vi.mock("sonner", () => ({ toast: { error: vi.fn() } }));
import { toast } from "sonner";

const stored = () => ({
  bindings: { transcribe: { id: "transcribe", name: "T", description: "", default_binding: "a", current_binding: "b" } },
  debug_mode: false,
  vad_backend: "silero",
  theme: "system",
});

let native: FakeNative;
let errors: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  native = installFakeNative({
    get_app_settings: stored,
    get_default_settings: () => ({ ...stored(), debug_mode: true }),
    is_update_checks_locked: () => false,
    check_custom_sounds: () => ({ start: true, stop: false }),
  });
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

async function loaded() {
  const store = createSettingsStore();
  await store.getState().initialize();
  return store;
}

describe("settings store", () => {
  it("loads settings with the device fills, defaults, sounds and the lock", async () => {
    const store = await loaded();
    const s = store.getState();
    expect(s.isLoading).toBe(false);
    expect(s.settings).toMatchObject({
      always_on_microphone: false,
      selected_microphone: "Default",
      clamshell_microphone: "Default",
      selected_output_device: "Default",
    });
    expect(s.defaultSettings?.debug_mode).toBe(true);
    expect(s.customSounds).toEqual({ start: true, stop: false });
    expect(s.updateChecksLocked).toBe(false);
  });

  it("after a failed first read is no longer loading and has no settings", async () => {
    native.handle("get_app_settings", () => {
      throw new Refusal("broken");
    });
    const store = await loaded();
    expect(store.getState().isLoading).toBe(false);
    expect(store.getState().settings).toBeNull();
    expect(errors).toHaveBeenCalledWith("Failed to load settings:", "broken");
  });

  it("shows a change at once and sends it under the command's argument name", async () => {
    const store = await loaded();
    let seen: unknown;
    // Read while the native side holds the call: an expectation failing inside a handler would
    // only become a refusal, which this key's command takes in its stride.
    let busyMeanwhile: boolean | undefined;
    native.handle("change_debug_mode_setting", (args) => {
      seen = store.getState().settings?.debug_mode;
      busyMeanwhile = store.getState().isUpdating("debug_mode");
      return args;
    });
    await store.getState().updateSetting("debug_mode", true);
    expect(seen).toBe(true);
    expect(busyMeanwhile).toBe(true);
    expect(native.callsOf("change_debug_mode_setting")).toEqual([{ enabled: true }]);
    expect(store.getState().settings?.debug_mode).toBe(true);
    expect(store.getState().isUpdating("debug_mode")).toBe(false);
  });

  it("keeps an error answer's value for ordinary keys until the next refresh", async () => {
    const store = await loaded();
    native.handle("change_theme_setting", () => {
      throw new Refusal("nope");
    });
    await store.getState().updateSetting("theme", "dark");
    expect(store.getState().settings?.theme).toBe("dark");
  });

  it("puts the old value back and toasts when the voice-activity back end refuses", async () => {
    const store = await loaded();
    native.handle("change_vad_backend_setting", () => {
      throw new Refusal("Cannot change the detector while recording");
    });
    await store.getState().updateSetting("vad_backend", "builtin");
    expect(store.getState().settings?.vad_backend).toBe("silero");
    expect(toast.error).toHaveBeenCalledWith("Cannot change the detector while recording");
  });

  it("puts a refused input channel back without a toast, and sends no channel as null", async () => {
    const store = await loaded();
    vi.mocked(toast.error).mockClear();
    store.setState({ settings: { ...store.getState().settings!, selected_channel: 1 } });
    native.handle("set_selected_channel", () => {
      throw new Refusal("The microphone has no channel 3");
    });
    await store.getState().updateSetting("selected_channel", 3);
    expect(store.getState().settings?.selected_channel).toBe(1);
    expect(toast.error).not.toHaveBeenCalled();
    native.handle("set_selected_channel", () => null);
    await store.getState().updateSetting("selected_channel", undefined);
    expect(native.callsOf("set_selected_channel").at(-1)).toEqual({ channel: null });
  });

  it("puts the old value back when the call fails outright", async () => {
    const store = await loaded();
    // A failure of the page's own bridge is an Error object, not a native answer.
    const { Bridge } = await import("../bridge");
    const bridge = (globalThis as unknown as { __PARLEN__: InstanceType<typeof Bridge> }).__PARLEN__;
    const original = bridge.invoke.bind(bridge);
    bridge.invoke = ((cmd: string, args?: Record<string, unknown>) =>
      cmd === "change_debug_mode_setting" ? Promise.reject(new Error("bridge down")) : original(cmd, args)) as typeof bridge.invoke;
    await store.getState().updateSetting("debug_mode", true);
    expect(store.getState().settings?.debug_mode).toBe(false);
    expect(errors).toHaveBeenCalledWith("Failed to update setting debug_mode:", expect.any(Error));
  });

  it.each([
    ["selected_output_device", "Default", "default"],
    ["clamshell_microphone", "Default", "default"],
    ["clamshell_microphone", null, "default"],
    ["selected_microphone", "Default", "default"],
    ["selected_microphone", "USB Mic", "USB Mic"],
  ])("sends %s %s as %s", async (key, value, wire) => {
    const store = await loaded();
    const command = { selected_output_device: "set_selected_output_device", clamshell_microphone: "set_clamshell_microphone", selected_microphone: "set_selected_microphone" }[key]!;
    native.handle(command, () => null);
    await store.getState().updateSetting(key, value);
    expect(native.callsOf(command)).toEqual([{ deviceName: wire }]);
  });

  it("keeps a key without a command locally and warns", async () => {
    const store = await loaded();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await store.getState().updateSetting("no_such_key", 1);
    expect(store.getState().settings?.no_such_key).toBe(1);
    expect(warn).toHaveBeenCalledWith("No handler for setting: no_such_key");
  });

  it("lists one default microphone entry first, whatever the native list holds", async () => {
    const store = await loaded();
    native.handle("get_available_microphones", () => [
      { index: "0", name: "default", is_default: true },
      { index: "1", name: "USB", is_default: false },
      { index: "2", name: "Default", is_default: false },
    ]);
    await store.getState().refreshAudioDevices();
    expect(store.getState().audioDevices).toEqual([DEFAULT_DEVICE_ENTRY, { index: "1", name: "USB", is_default: false }]);
    native.handle("get_available_microphones", () => {
      throw new Refusal("no audio");
    });
    await store.getState().refreshAudioDevices();
    expect(store.getState().audioDevices).toEqual([DEFAULT_DEVICE_ENTRY]);
  });

  it("reloads the microphones only for a selected_microphone change", async () => {
    await loaded();
    native.handle("get_available_microphones", () => []);
    native.emit("settings-changed", { setting: "theme" });
    await settle();
    expect(native.callsOf("get_available_microphones")).toHaveLength(0);
    native.emit("settings-changed", { setting: "selected_microphone" });
    await settle();
    expect(native.callsOf("get_available_microphones")).toHaveLength(1);
    expect(native.callsOf("get_app_settings").length).toBe(3);
  });

  it("knows when no microphone is there and looks again when the sound server changes", async () => {
    const store = await loaded();
    vi.spyOn(console, "log").mockImplementation(() => {});
    native.handle("get_available_microphones", () => {
      throw new Refusal("No sound server is running");
    });
    native.handle("get_available_output_devices", () => []);
    await store.getState().refreshAudioDevices();
    expect(store.getState().microphonesFound).toBe(false);
    native.handle("get_available_microphones", () => [{ index: "0", name: "Monitor of Null Output", is_default: true }]);
    native.emit("audio-devices-changed");
    await settle();
    expect(store.getState().microphonesFound).toBe(true);
    expect(native.callsOf("get_available_output_devices")).toHaveLength(1);
    native.handle("get_available_microphones", () => []);
    native.emit("audio-devices-changed");
    await settle();
    expect(store.getState().microphonesFound).toBe(false);
  });

  it("knows which API keys the keyring did not take and asks again when the keyring answers", async () => {
    native.handle("get_api_key_storage_notices", () => ({ openai: "the keyring is locked" }));
    const store = await loaded();
    expect(store.getState().apiKeyNotices).toEqual({ openai: "the keyring is locked" });
    native.handle("get_api_key_storage_notices", () => ({}));
    native.emit("api-key-storage-changed");
    await settle();
    expect(store.getState().apiKeyNotices).toEqual({});
  });

  it("resets to the default only once the defaults are known", async () => {
    const store = createSettingsStore();
    await store.getState().resetSetting("debug_mode");
    expect(native.calls).toHaveLength(0);
    await store.getState().initialize();
    native.handle("change_debug_mode_setting", () => null);
    await store.getState().resetSetting("debug_mode");
    expect(native.callsOf("change_debug_mode_setting")).toEqual([{ enabled: true }]);
  });

  it("puts a refused binding back and passes the failure on", async () => {
    const store = await loaded();
    native.handle("change_binding", () => ({ success: false, binding: null, error: "taken" }));
    await expect(store.getState().updateBinding("transcribe", "ctrl+x")).rejects.toThrow("taken");
    expect(store.getState().settings?.bindings.transcribe?.current_binding).toBe("b");
    expect(store.getState().isUpdating("binding_transcribe")).toBe(false);
  });

  it("keeps an accepted binding and passes no failure on", async () => {
    const store = await loaded();
    native.handle("change_binding", ({ id, binding }) => ({
      success: true,
      binding: { ...stored().bindings.transcribe, id, current_binding: binding },
      error: null,
    }));
    await expect(store.getState().updateBinding("transcribe", "ctrl+x")).resolves.toBeUndefined();
    expect(store.getState().settings?.bindings.transcribe?.current_binding).toBe("ctrl+x");
    expect(native.callsOf("change_binding")).toEqual([{ id: "transcribe", binding: "ctrl+x" }]);
  });

  it.each([
    ["updatePostProcessApiKey", "change_post_process_api_key_setting", { providerId: "openai", apiKey: "v1" }],
    ["updatePostProcessModel", "change_post_process_model_setting", { providerId: "openai", model: "v1" }],
  ] as const)("%s sends the value through %s alone", async (method, command, args) => {
    const store = await loaded();
    const fields = ["base_url", "api_key", "model"].map((f) => `change_post_process_${f}_setting`);
    for (const name of fields) native.handle(name, () => null);
    await store.getState()[method]("openai", "v1");
    for (const name of fields) expect(native.callsOf(name)).toEqual(name === command ? [args] : []);
  });

  it.each([
    ["selected_channel", "set_selected_channel", 2],
    ["vad_backend", "change_vad_backend_setting", "builtin"],
  ])("keeps an accepted %s without a word to the user", async (key, command, value) => {
    const store = await loaded();
    vi.mocked(toast.error).mockClear();
    native.handle(command, () => null);
    await store.getState().updateSetting(key, value);
    expect(store.getState().settings?.[key]).toBe(value);
    expect(toast.error).not.toHaveBeenCalled();
  });

  it("leaves the model untouched when the new base address is refused", async () => {
    const store = await loaded();
    native.handle("change_post_process_base_url_setting", () => {
      throw new Refusal("bad url");
    });
    native.handle("change_post_process_model_setting", () => null);
    await store.getState().updatePostProcessBaseUrl("custom", "ftp://x");
    expect(native.callsOf("change_post_process_model_setting")).toHaveLength(0);
    expect(errors).toHaveBeenCalledWith("Failed to persist base URL:", "bad url");
  });
});
