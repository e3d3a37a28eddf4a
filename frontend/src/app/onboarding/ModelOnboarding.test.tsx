import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import "../../i18n";
import type { ModelInfo } from "../../lib/types";
import { useModelStore } from "../../stores/modelStore";
import { installFakeNative, settle } from "../../testing/fakeNative";
import { ModelOnboarding } from "./ModelOnboarding";

afterEach(cleanup);

const model = (id: string, extra: Partial<ModelInfo> = {}) =>
  ({ id, name: id, description: "", filename: `${id}.gguf`, size_mb: 100, is_downloaded: false, is_downloading: false,
    partial_size: 0, is_directory: false, engine_type: "Whisper", accuracy_score: 0.5, speed_score: 0.5, supports_translation: false,
    is_recommended: false, supported_languages: ["en"], supports_language_selection: false, is_custom: false,
    supports_streaming: false, supports_language_detection: false, source: "Local", ...extra }) as ModelInfo;

describe("the onboarding model step", () => {
  it("finds a model file dropped into the models folder on Rescan and when the window is focused again", async () => {
    let onDisk: ModelInfo[] = [model("turbo", { is_recommended: true })];
    const native = installFakeNative({
      get_available_models: () => onDisk,
      get_current_model: () => "",
    });
    native.handle("rescan_local_models", () => {
      queueMicrotask(() => native.emit("models-updated"));
      return null;
    });
    vi.spyOn(console, "log").mockImplementation(() => {});
    await act(async () => {
      await useModelStore.getState().initialize();
      await settle();
    });
    render(<ModelOnboarding onModelSelected={() => {}} />);
    await act(() => settle());
    expect(document.querySelector("[data-group=downloaded]")).toBeNull();

    onDisk = [...onDisk, model("my-finetune", { name: "My Finetune", is_custom: true, is_downloaded: true })];
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Rescan" }));
      await settle(20);
    });
    expect(document.querySelector("[data-group=downloaded]")?.textContent).toContain("My Finetune");

    await act(async () => {
      window.dispatchEvent(new Event("focus"));
      await settle();
    });
    expect(native.callsOf("rescan_local_models")).toHaveLength(2);
    expect(screen.getByRole("button", { name: "Open models folder" })).toBeTruthy();
  });
});
