// Which provider the Post Process section shows and what its fields may write.
import type { AppSettings, LLMPrompt, PostProcessProvider } from "../../lib/types";

export function selectedProvider(settings: AppSettings | null): { id: string; provider: PostProcessProvider | undefined } {
  const providers = settings?.post_process_providers ?? [];
  const id = settings?.post_process_provider_id || providers[0]?.id || "openai";
  return { id, provider: providers.find((p) => p.id === id) ?? providers[0] };
}

// The providers the list offers: the system's on-device model only where it reports itself
// available (it is not, off macOS), or while it is the one selected. The stored list keeps it.
export function offeredProviders(providers: readonly PostProcessProvider[], selectedId: string, onDeviceAvailable: boolean | null): PostProcessProvider[] {
  return providers.filter((p) => p.id !== "apple_intelligence" || onDeviceAvailable === true || p.id === selectedId);
}

// A provider can list its models once it has what it needs to answer.
export function readyToFetch(provider: PostProcessProvider, apiKey: string): boolean {
  if (provider.id === "apple_intelligence") return false;
  return provider.id === "custom" ? provider.base_url.trim() !== "" : apiKey.trim() !== "";
}

// The combobox's options: fetched names trimmed, without blanks and repeats, then the current model.
export function modelOptions(fetched: readonly string[], current: string): string[] {
  const names: string[] = [];
  for (const raw of fetched) {
    const name = raw.trim();
    if (name && !names.includes(name)) names.push(name);
  }
  if (current && !names.includes(current)) names.push(current);
  return names;
}

export function canUpdatePrompt(prompt: LLMPrompt | undefined, name: string, text: string): boolean {
  if (!prompt) return false;
  const n = name.trim();
  const p = text.trim();
  return n !== "" && p !== "" && (n !== prompt.name || p !== prompt.prompt.trim());
}

export const canCreatePrompt = (name: string, text: string) => name.trim() !== "" && text.trim() !== "";
