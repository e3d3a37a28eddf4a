// Right-to-left and German pages: what the walk-through in Arabic and German found.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import i18n from "../i18n";
import { ModelCard } from "../components/models/ModelCard";
import { PathDisplay } from "../components/ui";
import { isolatePlaceholders, trackGradient } from "../lib/bidi";
import type { ModelInfo } from "../lib/types";
import { MicrophoneSelector } from "../sections/sound/SoundControls";
import { useSettingsStore } from "../stores/settingsStore";
import { installFakeNative, settle } from "../testing/fakeNative";

afterEach(async () => {
  cleanup();
  vi.restoreAllMocks();
  await i18n.changeLanguage("en");
});

const model = (extra: Partial<ModelInfo> = {}) =>
  ({ id: "m", name: "Moonshine Base", description: "", filename: "m.gguf", size_mb: 58, is_downloaded: true, is_downloading: false,
    partial_size: 0, is_directory: false, engine_type: "Whisper", accuracy_score: 0.5, speed_score: 0.5, supports_translation: false,
    is_recommended: false, supported_languages: ["en"], supports_language_selection: false, is_custom: false,
    supports_streaming: false, supports_language_detection: false, source: "Local", ...extra }) as ModelInfo;

describe("right to left", () => {
  // The drawn slider (fill and thumb on the same side) is checked in Chromium; this is its rule.
  it("paints the track from the start edge", () => {
    expect(trackGradient("ar", 40, "red", "gray")).toBe("linear-gradient(to left, red 0%, red 40%, gray 40%, gray 100%)");
  });

  it("keeps paths and placeholders left to right", async () => {
    await act(() => i18n.changeLanguage("ar"));
    render(<PathDisplay path="/tmp/parlen/logs" onOpen={() => {}} />);
    expect(screen.getByText("/tmp/parlen/logs").getAttribute("dir")).toBe("ltr");
    expect(isolatePlaceholders("استخدم ${output} داخل النص")).toBe("استخدم \u2066${output}\u2069 داخل النص");
  });
});

describe("German", () => {
  it("names the spoken language and the default microphone in German", async () => {
    installFakeNative({
      get_app_settings: () => ({ bindings: {}, selected_microphone: "Default" }),
      get_default_settings: () => ({ bindings: {} }),
      is_update_checks_locked: () => false,
      check_custom_sounds: () => ({ start: false, stop: false }),
      get_available_microphones: () => [{ index: "1", name: "USB Microphone", is_default: false }],
    });
    await act(() => i18n.changeLanguage("de"));
    render(<ModelCard model={model()} status="available" onSelect={() => {}} onDownload={() => {}} />);
    expect(document.body.textContent).toContain("Englisch");
    expect(document.body.textContent).not.toContain("English");
    cleanup();

    render(<MicrophoneSelector />);
    await act(async () => {
      await settle(20);
      await useSettingsStore.getState().refreshAudioDevices();
      await settle();
    });
    expect(screen.getByRole("button", { name: /Standard/ })).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: /Standard/ }));
      await settle();
    });
    expect(screen.queryByText("Default")).toBeNull();
  });
});
