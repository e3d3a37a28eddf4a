import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeNative, Refusal, settle } from "../../testing/fakeNative";
import "../../i18n";
import { useSettingsStore } from "../../stores/settingsStore";
import { MicrophoneSelector } from "./SoundControls";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const noMicrophone = "No audio input device was detected. Please connect a microphone or headset and try again.";

describe("Microphone row", () => {
  it("says there is no microphone while the sound server offers none, until one appears", async () => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    const native = installFakeNative({
      get_available_microphones: () => {
        throw new Refusal("No sound server is running");
      },
    });
    await act(() => useSettingsStore.getState().refreshAudioDevices());
    const view = render(<MicrophoneSelector grouped />);
    await act(() => settle());
    expect(view.container.textContent).toContain(noMicrophone);

    native.handle("get_available_microphones", () => [{ index: "0", name: "Monitor of Null Output", is_default: true }]);
    await act(() => useSettingsStore.getState().refreshAudioDevices());
    expect(view.container.textContent).not.toContain(noMicrophone);
  });
});
