import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import "../../i18n";
import { installFakeNative, Refusal, settle } from "../../testing/fakeNative";
import { PostProcessSettings } from "./PostProcessSettings";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const provider = (id: string) => ({
  id, label: id, base_url: "https://api.example.com/v1", allow_base_url_edit: false, models_endpoint: "/models", supports_structured_output: false,
});

describe("Refresh models", () => {
  it("asks for the key before it asks the provider, and shows why a list could not be loaded", async () => {
    const keys: Record<string, string> = {};
    const native = installFakeNative({
      get_app_settings: () => ({
        bindings: {}, post_process_enabled: true, post_process_provider_id: "openai", post_process_providers: [provider("openai")],
        post_process_api_keys: { ...keys }, post_process_models: {}, post_process_prompts: [],
      }),
      get_default_settings: () => ({ bindings: {} }),
      is_update_checks_locked: () => false,
      check_custom_sounds: () => ({ start: false, stop: false }),
      change_post_process_api_key_setting: ({ providerId, apiKey }) => {
        keys[providerId as string] = apiKey as string;
        return null;
      },
      fetch_post_process_models: () => {
        throw new Refusal("HTTP 401 Unauthorized: invalid api key");
      },
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(<PostProcessSettings />);
    await act(() => settle(20));

    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Refresh models" }));
      await settle();
    });
    expect(screen.getByRole("status").textContent).toBe("Enter the API key first, then refresh the models.");
    expect(native.callsOf("fetch_post_process_models")).toHaveLength(0);

    const field = screen.getByLabelText("API Key");
    await act(async () => {
      fireEvent.change(field, { target: { value: "sk-wrong" } });
      fireEvent.blur(field);
      await settle();
      fireEvent.click(screen.getByRole("button", { name: "Refresh models" }));
      await settle(20);
    });
    expect(native.callsOf("fetch_post_process_models")).toEqual([{ providerId: "openai" }]);
    expect(screen.getByRole("status").textContent).toBe("Could not load the models: HTTP 401 Unauthorized: invalid api key");
  });
});
