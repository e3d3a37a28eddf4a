import { describe, expect, it } from "vitest";
import type { AppSettings } from "../../lib/types";
import { canCreatePrompt, canUpdatePrompt, modelOptions, readyToFetch, selectedProvider } from "./postProcessRules";

const provider = (id: string, base_url = "https://api.example.com/v1") => ({
  id, label: id, base_url, allow_base_url_edit: id === "custom", models_endpoint: "/models", supports_structured_output: false,
});

describe("post-processing provider", () => {
  it("falls back to the first provider, then to openai", () => {
    const settings = { bindings: {}, post_process_providers: [provider("groq"), provider("custom")] } as AppSettings;
    expect(selectedProvider(settings).id).toBe("groq");
    expect(selectedProvider({ ...settings, post_process_provider_id: "custom" }).provider?.id).toBe("custom");
    expect(selectedProvider({ ...settings, post_process_provider_id: "gone" }).provider?.id).toBe("groq");
    expect(selectedProvider(null).id).toBe("openai");
  });

  it("fetches models for custom only with an address, for the others only with a key", () => {
    expect(readyToFetch(provider("custom", " "), "")).toBe(false);
    expect(readyToFetch(provider("custom"), "")).toBe(true);
    expect(readyToFetch(provider("openai"), "  ")).toBe(false);
    expect(readyToFetch(provider("openai"), "sk-1")).toBe(true);
    expect(readyToFetch(provider("apple_intelligence"), "x")).toBe(false);
  });

  it("offers fetched names once each, then a typed current model", () => {
    expect(modelOptions([" gpt-4o ", "gpt-4o", "", "o3"], "my-model")).toEqual(["gpt-4o", "o3", "my-model"]);
    expect(modelOptions(["o3"], "o3")).toEqual(["o3"]);
  });
});

describe("prompt editing", () => {
  const prompt = { id: "p1", name: "Clean", prompt: "Fix: ${output}\n" };
  it("enables Update only for a real change with both fields filled", () => {
    expect(canUpdatePrompt(prompt, "Clean", "Fix: ${output}")).toBe(false);
    expect(canUpdatePrompt(prompt, " Clean ", "Fix: ${output}  ")).toBe(false);
    expect(canUpdatePrompt(prompt, "Clean up", "Fix: ${output}")).toBe(true);
    expect(canUpdatePrompt(prompt, "", "x")).toBe(false);
    expect(canCreatePrompt("a", " ")).toBe(false);
  });
});
