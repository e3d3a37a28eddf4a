// The Advanced section's choices that are more than one plain write.
import type { AvailableAccelerators } from "../../lib/types";

// Quotes and angle brackets would reach the model's prompt; runs of white space are one space.
export function cleanCustomWord(text: string): string {
  return text.replace(/[<>"']/g, "").replace(/\s+/g, " ").trim();
}

export const MAX_CUSTOM_WORD = 50;

export function canAddWord(cleaned: string): boolean {
  return cleaned.length > 0 && cleaned.length <= MAX_CUSTOM_WORD;
}

// The typed history limit, or undefined when it is not a whole number of 0 or more.
export function parseHistoryLimit(text: string): number | undefined {
  const n = parseInt(text, 10);
  return Number.isNaN(n) || n < 0 ? undefined : n;
}

export function autoSubmitShown(enabled: boolean | undefined, key: string | undefined): string {
  return enabled ? (key ?? "enter") : "off";
}

// The writes a pick of the auto-submit drop-down makes, in order.
export function autoSubmitWrites(choice: string, enabled: boolean | undefined): [string, unknown][] {
  if (choice === "off") return [["auto_submit", false]];
  return enabled ? [["auto_submit_key", choice]] : [["auto_submit_key", choice], ["auto_submit", true]];
}

export const UNLOAD_TIMEOUTS = ["never", "immediately", "min2", "min5", "min10", "min15", "hour1"] as const;

export function unloadTimeoutValues(debugMode: boolean): string[] {
  return debugMode ? [...UNLOAD_TIMEOUTS, "sec15"] : [...UNLOAD_TIMEOUTS];
}

// The paste methods offered. On macOS "direct" is listed only while it is the stored value,
// and then not selectable. On Linux every method of the platform is a choice: "auto" picks the
// focused window's chord (terminals paste with Ctrl+Shift+V or Shift+Insert), and typing is a
// method of its own.
export function pasteMethodValues(stored: string | undefined, platform: string = "macos"): { value: string; disabled?: boolean }[] {
  if (platform === "linux")
    return ["auto", "ctrl_v", "ctrl_shift_v", "shift_insert", "direct", "external_script", "none"].map((value) => ({ value }));
  return [{ value: "ctrl_v" }, ...(stored === "direct" ? [{ value: "direct", disabled: true }] : []), { value: "none" }];
}

// The typing tools offered: the ones the native side found working in this session, and the
// stored one kept visible, marked missing, when it is not among them (once the list is known).
export function typingToolValues(available: string[] | null, stored: string | undefined): { value: string; missing?: boolean }[] {
  const values: { value: string; missing?: boolean }[] = (available && available.length > 0 ? available : ["auto"]).map((value) => ({ value }));
  if (stored && !values.some(({ value }) => value === stored)) values.push(available ? { value: stored, missing: true } : { value: stored });
  return values;
}

export function formatVram(totalMb: number): string {
  return totalMb >= 1024 ? `${(totalMb / 1024).toFixed(1)} GB` : `${totalMb} MB`;
}

export interface AcceleratorOption {
  value: string;
  label: string;
}

export function whisperOptions(available: AvailableAccelerators | null, labels: { auto: string; cpu: string }): AcceleratorOption[] {
  if (!available) return [];
  const out: AcceleratorOption[] = [];
  if (available.transcribe.includes("auto")) out.push({ value: "auto", label: labels.auto });
  if (available.transcribe.includes("gpu"))
    for (const device of available.gpu_devices)
      out.push({ value: `gpu:${device.id}`, label: `${device.name} (${formatVram(device.total_vram_mb)})` });
  if (available.transcribe.includes("cpu")) out.push({ value: "cpu", label: labels.cpu });
  return out;
}

export function whisperShown(accelerator: string | undefined, device: string | null | undefined, options: AcceleratorOption[]): string | null {
  const wanted = accelerator === "cpu" ? "cpu" : accelerator === "gpu" && device ? `gpu:${device}` : "auto";
  if (options.some((o) => o.value === wanted)) return wanted;
  return options[0]?.value ?? null;
}

// The accelerator and device a pick stands for; the device is written first.
export function whisperChoice(value: string): { accelerator: string; device: string | null } {
  if (value === "cpu") return { accelerator: "cpu", device: null };
  if (value.startsWith("gpu:")) return { accelerator: "gpu", device: value.slice(4) };
  return { accelerator: "auto", device: null };
}

const ORT_LABELS: Record<string, string> = { auto: "Auto", cpu: "CPU", cuda: "CUDA", directml: "DirectML", rocm: "ROCm" };

export function ortOptions(available: AvailableAccelerators | null): AcceleratorOption[] {
  if (!available) return [];
  const values = available.ort.includes("auto") ? available.ort : ["auto", ...available.ort];
  return values.map((value) => ({ value, label: ORT_LABELS[value] ?? value }));
}
