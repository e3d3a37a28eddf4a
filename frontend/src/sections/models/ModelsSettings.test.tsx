import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import "../../i18n";
import { useModelStore } from "../../stores/modelStore";
import { installFakeNative, settle } from "../../testing/fakeNative";
import { ModelsSettings } from "./ModelsSettings";

afterEach(cleanup);

const model = (id: string, extra: Record<string, unknown> = {}) => ({
  id, name: id, description: "", filename: `${id}.gguf`, size_mb: 100, is_downloaded: true, is_downloading: false, partial_size: 0,
  is_directory: false, engine_type: "Whisper", accuracy_score: 0.5, speed_score: 0.5, supports_translation: false, is_recommended: false,
  supported_languages: ["en"], supports_language_selection: false, is_custom: false, supports_streaming: false,
  supports_language_detection: false, source: "Local", ...extra,
});

describe("deleting a model", () => {
  it.each([
    ["a downloaded model", "plain-model", "You will need to download it again to use it."],
    ["a custom model", "my-finetune", "Parlen cannot download it again."],
  ])("asks about %s with the words that fit it", async (_, id, words) => {
    const native = installFakeNative({
      get_available_models: () => [model("active"), model("plain-model"), model("my-finetune", { is_custom: true })],
      get_current_model: () => "active",
      "plugin:dialog|ask": () => false,
    });
    await act(async () => {
      await useModelStore.getState().initialize();
      await useModelStore.getState().loadModels();
      await settle();
    });
    render(<ModelsSettings />);
    await act(() => settle());
    await act(async () => {
      fireEvent.click(screen.getByTitle(`Delete ${id}`));
      await settle();
    });
    const [asked] = native.callsOf("plugin:dialog|ask");
    expect(asked.message).toContain(words);
    expect(native.callsOf("delete_model")).toHaveLength(0);
  });
});
