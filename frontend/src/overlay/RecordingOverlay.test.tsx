import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeNative, settle, type FakeNative } from "../testing/fakeNative";
import "../i18n";
import RecordingOverlay from "./RecordingOverlay";

let native: FakeNative;
let position = "bottom";

beforeEach(() => {
  position = "bottom";
  native = installFakeNative({
    get_app_settings: () => ({ bindings: {}, overlay_position: position, app_language: "en" }),
    cancel_operation: () => null,
  });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

async function mount() {
  const view = render(<RecordingOverlay />);
  await act(() => settle());
  return view;
}
async function send(event: string, payload?: unknown) {
  await act(async () => {
    native.emit(event, payload);
    await settle();
  });
}
const q = (c: HTMLElement, selector: string) => c.querySelector(selector) as HTMLElement | null;
// What is drawn, without the state region a screen reader reads (always in the page, empty while hidden).
const drawn = (c: HTMLElement) => c.innerHTML.replace(/<p role="status"[^>]*><\/p>/, "");

describe("RecordingOverlay", () => {
  it("draws nothing until shown, then the compact arming card, then follows the levels", async () => {
    const { container } = await mount();
    expect(drawn(container)).toBe("");

    await send("show-overlay", "recording");
    expect(q(container, ".ov-stage")?.className).toBe("ov-stage ov-fade show bottom");
    expect(q(container, ".scard")?.className).toBe("scard compact");
    expect(q(container, ".sdot")?.classList.contains("arming")).toBe(true);
    expect(container.querySelectorAll(".sbar")).toHaveLength(9);
    expect(q(container, ".stimer")).toBeNull();

    await send("recording-ready");
    await send("mic-level", [1, 1, 1, 1, 1, 1, 1, 1, 1, 1]);
    expect(q(container, ".sdot")?.classList.contains("ready")).toBe(true);
    const heights = [...container.querySelectorAll<HTMLElement>(".sbar")].map((b) => parseFloat(b.style.height));
    expect(heights[0]).toBeCloseTo(3 + Math.pow(0.3, 0.7) * 15);

    await send("show-overlay", "transcribing");
    expect(q(container, ".scard")?.className).toBe("scard compact cworking");
    expect(q(container, ".swork-label")?.textContent).toBe("Transcribing...");
    await send("show-overlay", "processing");
    expect(q(container, ".swork-label")?.textContent).toBe("Processing...");

    await send("hide-overlay");
    expect(drawn(container)).toBe("");
  });

  it("says its state through a status region in the page's language and names its cancel button", async () => {
    const { container, getByRole } = await mount();
    const status = getByRole("status");
    expect(status.textContent).toBe("");
    await send("show-overlay", "recording");
    expect(status.textContent).toBe("Recording");
    expect(status.getAttribute("lang")).toBe("en");
    expect(getByRole("button").getAttribute("aria-label")).toBe("Cancel");
    await send("show-overlay", "transcribing");
    expect(status.textContent).toBe("Transcribing...");
    await send("hide-overlay");
    expect(status.textContent).toBe("");

    native.handle("get_app_settings", () => ({ bindings: {}, overlay_position: position, app_language: "de" }));
    await send("show-overlay", "recording");
    expect(status.textContent).toBe("Aufnahme läuft");
    expect(status.getAttribute("lang")).toBe("de");
    expect(q(container, ".sx")?.getAttribute("aria-label")).toBe("Abbrechen");
    native.handle("get_app_settings", () => ({ bindings: {}, overlay_position: position, app_language: "en" }));
    await send("show-overlay", "recording");
  });

  it("streams text into an open card with the caret, then works without it", async () => {
    const { container } = await mount();
    await send("show-overlay", "streaming");
    expect(q(container, ".scard")?.className).toBe("scard");

    await send("stream-text-event", { committed: "abc", tentative: "" });
    expect(q(container, ".scard")?.className).toBe("scard open");
    expect(q(container, ".stext-cap p")?.textContent).toBe("abc ");
    expect(q(container, ".scaret")).not.toBeNull();
    expect(q(container, ".stimer")?.textContent).toBe("0:00");

    await send("stream-text-event", { committed: "", tentative: "de" });
    expect(q(container, ".committed")?.textContent).toBe("");
    expect(q(container, ".tentative")?.textContent).toBe("de");

    await send("stream-phase-event", { phase: "working", kind: "polishing" });
    expect(q(container, ".scard")?.className).toBe("scard open");
    expect(q(container, ".scaret")).toBeNull();
    expect(q(container, ".sspinner")).not.toBeNull();
    expect(q(container, ".swork-label")?.textContent).toBe("Processing...");
    expect(q(container, ".swave")).toBeNull();
  });

  it("narrows to the working card when no text came", async () => {
    const { container } = await mount();
    await send("show-overlay", "streaming");
    await send("stream-phase-event", { phase: "working", kind: "transcribing" });
    expect(q(container, ".scard")?.className).toBe("scard working");
    expect(q(container, ".swork-label")?.textContent).toBe("Transcribing...");
  });

  it("counts seconds while streaming and ready, from zero at every streaming show", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const { container } = await mount();
    await send("show-overlay", "streaming");
    await send("stream-text-event", { committed: "hi", tentative: "" });
    await send("recording-ready");
    await act(async () => void vi.advanceTimersByTime(60_000));
    expect(q(container, ".stimer")?.textContent).toBe("1:00");
    await send("show-overlay", "streaming");
    await send("stream-text-event", { committed: "again", tentative: "" });
    expect(q(container, ".stimer")?.textContent).toBe("0:00");
  });

  it("reads the position at each show and cancels through the native side only", async () => {
    const { container } = await mount();
    position = "top";
    await send("show-overlay", "recording");
    expect(q(container, ".ov-stage")?.classList.contains("top")).toBe(true);
    await act(async () => {
      q(container, ".sx")!.click();
      await settle();
    });
    expect(native.callsOf("cancel_operation")).toHaveLength(1);
    expect(q(container, ".scard")).not.toBeNull();
  });

  it("applies the theme of theme-changed", async () => {
    await mount();
    await send("theme-changed", "dark");
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    await send("theme-changed", "system");
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
  });
});
