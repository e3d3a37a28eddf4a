import { describe, expect, it } from "vitest";
import i18n from "../i18n";
import type { SecureInputStatus } from "../lib/types";
import { isDebugToggleKey } from "./App";
import { modelStateToast, recordingErrorToast } from "./globalToasts";
import { visibleSections } from "./sections";
import { secureInputDue, secureInputText } from "./secureInput";
import type { AppSettings } from "../lib/types";

const t = i18n.t.bind(i18n);
const has = (key: string) => i18n.exists(key);

describe("global toasts", () => {
  it.each([
    [{ error_type: "microphone_permission_denied" }, "linux", "Microphone Access Denied", "Grant microphone access in your system's sound or privacy settings."],
    [{ error_type: "microphone_permission_denied" }, "freebsd", "Microphone Access Denied", "Microphone access was denied by the operating system. Please grant microphone permission in your system settings."],
    [{ error_type: "no_input_device" }, "linux", "No Microphone Found", "No audio input device was detected. Please connect a microphone or headset and try again."],
    [{ error_type: "no_sound_server" }, "linux", "No Sound Server", "No sound server (PulseAudio or PipeWire) is running. Start it and try again: Parlen connects to it by itself."],
    [{ error_type: "stream_failed", detail: "busy" }, "linux", "Failed to start recording: busy", undefined],
    [{ error_type: "whatever" }, "linux", "Failed to start recording: Unknown error", undefined],
  ])("recording error %o on %s", (payload, platform, title, description) => {
    expect(recordingErrorToast(payload, platform, t, has)).toEqual({ title, description });
  });

  it("answers only a failed model load, naming the model or the fallback", () => {
    expect(modelStateToast({ event_type: "loading_completed" }, t)).toBeNull();
    expect(modelStateToast({ event_type: "loading_failed", model_name: "", error: "bad file" }, t)).toEqual({
      title: "Failed to load model: unknown model",
      description: "bad file",
    });
    expect(modelStateToast({ event_type: "loading_failed", model_name: "Turbo" }, t)?.title).toBe("Failed to load model: Turbo");
  });
});

describe("Secure Input banner", () => {
  const status = (extra: Partial<SecureInputStatus>): SecureInputStatus => ({
    enabled: true,
    sustained: true,
    culprit_pid: null,
    culprit_name: null,
    fallback_active: false,
    covered_bindings: [],
    degraded_bindings: [],
    uncovered_bindings: [],
    recorder_blocked: false,
    ...extra,
  });

  it("is due when sustained with affected bindings, or when the recorder was blocked", () => {
    expect(secureInputDue(null)).toBe(false);
    expect(secureInputDue(status({ uncovered_bindings: ["x"] }))).toBe(true);
    expect(secureInputDue(status({ sustained: false, uncovered_bindings: ["x"] }))).toBe(false);
    expect(secureInputDue(status({ sustained: false, recorder_blocked: true }))).toBe(true);
  });

  it.each([
    [{ uncovered_bindings: ["transcribe"], degraded_bindings: ["transcribe"] }, "Another application is holding the keyboard and blocking 1 shortcut"],
    [{ uncovered_bindings: ["a"], degraded_bindings: ["b"], culprit_name: "1Password" }, "1Password may be blocking 2 shortcuts"],
    [{ recorder_blocked: true }, "Another application is holding the keyboard and blocking shortcut changes"],
    [{ recorder_blocked: true, culprit_name: "Term" }, "Term may be blocking shortcut changes"],
  ])("%o reads %s", (extra, text) => {
    expect(secureInputText(status(extra), t)).toBe(text);
  });

  it("uses the document's own two forms in languages with more plural forms", () => {
    const ru = i18n.getFixedT("ru");
    expect(secureInputText(status({ uncovered_bindings: ["a", "b", "c"] }), ru)).toBe(
      "Другое приложение удерживает клавиатуру и блокирует сочетания клавиш (всего: 3)",
    );
    expect(secureInputText(status({ uncovered_bindings: ["a"] }), ru)).toBe(
      "Другое приложение удерживает клавиатуру и блокирует 1 сочетание клавиш",
    );
  });
});

describe("sidebar sections", () => {
  const ids = (settings: Partial<AppSettings> | null) => visibleSections(settings as AppSettings | null).map((s) => s.id);
  it("shows Post Process and Debug only when their settings are on", () => {
    expect(ids(null)).toEqual(["general", "history", "models", "advanced", "about"]);
    expect(ids({ post_process_enabled: false, debug_mode: false })).toEqual(["general", "history", "models", "advanced", "about"]);
    expect(ids({ post_process_enabled: true, debug_mode: true })).toEqual(["general", "history", "models", "advanced", "postprocessing", "debug", "about"]);
  });
});

describe("debug-mode key", () => {
  it.each([
    [{ key: "D", shiftKey: true, ctrlKey: true, metaKey: false }, true],
    [{ key: "d", shiftKey: true, ctrlKey: false, metaKey: true }, true],
    [{ key: "d", shiftKey: false, ctrlKey: true, metaKey: false }, false],
    [{ key: "e", shiftKey: true, ctrlKey: true, metaKey: false }, false],
  ])("%o toggles: %s", (event, expected) => expect(isDebugToggleKey(event)).toBe(expected));
});
