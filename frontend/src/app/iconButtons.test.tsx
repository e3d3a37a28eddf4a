// Every button drawn as an icon alone carries a tooltip and an accessible name, in every section.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterAll, describe, expect, it, vi } from "vitest";
import "../i18n";
import { installFakeNative, quietDesktopAnswers, settle } from "../testing/fakeNative";
import App from "./App";

afterAll(cleanup);

const model = (id: string, extra: Record<string, unknown> = {}) => ({
  id, name: id, description: "", filename: `${id}.gguf`, size_mb: 100, is_downloaded: true, is_downloading: false, partial_size: 0,
  is_directory: false, engine_type: "Whisper", accuracy_score: 0.5, speed_score: 0.5, supports_translation: true, is_recommended: false,
  supported_languages: ["en", "de"], supports_language_selection: true, is_custom: false, supports_streaming: false,
  supports_language_detection: true, source: "Local", ...extra,
});

describe("icon-only buttons", () => {
  it("have a tooltip and an accessible name in every section", async () => {
    installFakeNative({
      get_app_settings: () => ({
        bindings: { transcribe: { id: "transcribe", name: "Transcribe", description: "", default_binding: "ctrl+space", current_binding: "ctrl+space" } },
        onboarding_completed: true, debug_mode: true, post_process_enabled: true, audio_feedback: true, selected_microphone: "Default",
        post_process_provider_id: "openai", post_process_providers: [{ id: "openai", label: "OpenAI", base_url: "https://api.openai.com/v1", allow_base_url_edit: false, models_endpoint: "/models", supports_structured_output: false }],
        post_process_api_keys: {}, post_process_models: { openai: "gpt" }, post_process_prompts: [], custom_words: ["Parlen"],
      }),
      ...quietDesktopAnswers,
      "plugin:app|version": () => "0.3.1",
      initialize_input_simulator: () => null,
      initialize_shortcuts: () => null,
      get_available_microphones: () => [],
      get_available_output_devices: () => [],
      get_available_models: () => [model("small"), model("mine", { is_custom: true })],
      get_current_model: () => "small",
      get_history_entries: () => ({ entries: [{ id: 1, file_name: "a.wav", timestamp: 1765000000, saved: false, title: "", transcription_text: "Hello", post_processed_text: null, post_process_prompt: null, post_process_requested: false }], has_more: false }),
      get_app_dir_path: () => "/home/u/.local/share/com.parlen.desktop",
      get_log_dir_path: () => "/home/u/.local/share/com.parlen.desktop/logs",
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "log").mockImplementation(() => {});
    render(<App platform="linux" />);
    await act(() => settle(30));

    const bare: string[] = [];
    const sections = screen.getAllByRole("button").filter((b) => b.closest("nav")).map((b) => b.getAttribute("title")!);
    expect(sections.length).toBeGreaterThanOrEqual(7);
    for (const title of sections) {
      await act(async () => {
        fireEvent.click(screen.getByTitle(title));
        await settle(20);
      });
      // Information marks ("More information") show their own tooltip on hover and focus.
      for (const button of document.querySelectorAll("button")) {
        if ((button.textContent ?? "").trim() !== "") continue;
        const tip = button.getAttribute("title")?.trim();
        const name = (button.getAttribute("aria-label") ?? "").trim();
        if (!tip || !name) bare.push(`${title}: ${button.outerHTML.slice(0, 160)}`);
      }
    }
    expect(bare).toEqual([]);
  });
});
