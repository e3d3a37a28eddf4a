import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import "../../i18n";
import { AudioPlayer } from "./AudioPlayer";
import { wavDuration } from "./recordingSource";
import { settle } from "../../testing/fakeNative";

// Every watched element counts as in view at once, as a row on screen does.
class InView {
  constructor(private readonly callback: IntersectionObserverCallback) {}
  observe(target: Element) {
    queueMicrotask(() => this.callback([{ isIntersecting: true, target } as IntersectionObserverEntry], this as never));
  }
  disconnect() {}
  unobserve() {}
  takeRecords() {
    return [];
  }
}

// A WAV header for `seconds` of 16 kHz mono 16-bit samples, with `extra` chunks before the data.
function wav(seconds: number, extra: [string, number][] = []): Uint8Array {
  const data = Math.round(seconds * 32000);
  const extraSize = extra.reduce((sum, [, size]) => sum + 8 + size + (size % 2), 0);
  const bytes = new Uint8Array(44 + extraSize + data);
  const view = new DataView(bytes.buffer);
  const text = (at: number, s: string) => [...s].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  text(0, "RIFF");
  view.setUint32(4, bytes.length - 8, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, 16000, true);
  view.setUint32(28, 32000, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  let at = 36;
  for (const [id, size] of extra) {
    text(at, id);
    view.setUint32(at + 4, size, true);
    at += 8 + size + (size % 2);
  }
  text(at, "data");
  view.setUint32(at + 4, data, true);
  return bytes;
}

describe("wavDuration", () => {
  it.each([
    ["plain header", wav(2.5), 2.5],
    ["a LIST chunk of odd size before the data", wav(1, [["LIST", 27]]), 1],
    ["a data size past the end of a cut recording", (() => {
      const bytes = wav(1);
      new DataView(bytes.buffer).setUint32(40, 0xffffffff, true);
      return bytes;
    })(), 1],
    ["not a WAV file", new TextEncoder().encode("ID3 something else"), null],
  ])("%s", (_, bytes, seconds) => {
    expect(wavDuration(bytes as Uint8Array)).toBe(seconds);
  });
});

describe("AudioPlayer", () => {
  let play: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    vi.stubGlobal("IntersectionObserver", InView);
    play = vi.fn(function (this: HTMLMediaElement) {
      this.dispatchEvent(new Event("play"));
      return Promise.resolve();
    });
    vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(play as never);
    vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(function (this: HTMLMediaElement) {
      this.dispatchEvent(new Event("pause"));
    });
  });
  afterEach(() => {
    cleanup();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it("shows the length before playing and plays within the first press", async () => {
    const loadSource = vi.fn(async () => ({ url: "blob:recording", duration: 3.5 }));
    const { container } = render(<AudioPlayer loadSource={loadSource} />);
    await act(() => settle());
    expect(loadSource).toHaveBeenCalledTimes(1);
    expect(container.textContent).toContain("0:03");

    // The press itself starts the audio: a web view refuses a start that comes after an await.
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    expect(play).toHaveBeenCalledTimes(1);
    await act(() => settle());
    expect(screen.getByRole("button", { name: "Pause" })).toBeTruthy();
    expect(loadSource).toHaveBeenCalledTimes(1);
  });

  // WebKitGTK's player starts late by as long as it sat ready with its source: the recording is
  // fetched while the row shows, but reaches the element only with the press.
  it("gives the audio element its recording only at the first press", async () => {
    const { container } = render(<AudioPlayer loadSource={async () => ({ url: "blob:recording", duration: 2 })} />);
    await act(() => settle());
    const audio = container.querySelector("audio")!;
    expect(audio.getAttribute("src")).toBeNull();
    fireEvent.change(screen.getByRole("slider", { name: "Playback position" }), { target: { value: "1.5" } });
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    expect(audio.getAttribute("src")).toBe("blob:recording");
    expect(audio.currentTime).toBe(1.5);
    expect(play).toHaveBeenCalledTimes(1);
  });

  it("keeps the position where the audio is when the element reports no length", async () => {
    const { container } = render(<AudioPlayer loadSource={async () => ({ url: "blob:recording", duration: 4 })} />);
    await act(() => settle());
    const audio = container.querySelector("audio")!;
    // An in-memory WAV in the web view: no length until it has played through.
    Object.defineProperty(audio, "duration", { value: Number.POSITIVE_INFINITY, configurable: true });
    Object.defineProperty(audio, "currentTime", { value: 1, writable: true, configurable: true });
    fireEvent(audio, new Event("loadedmetadata"));
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    await act(() => new Promise((resolve) => setTimeout(resolve, 50)));
    const slider = screen.getByRole("slider", { name: "Playback position" }) as HTMLInputElement;
    expect(container.textContent).toContain("0:04");
    expect(Number(slider.max)).toBe(4);
    expect(Number(slider.value)).toBe(1);
    expect(slider.style.background).toContain("25%");
  });

  it("fetches again on a press when the first fetch brought nothing, and says so when that fails too", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const loadSource = vi.fn(async () => null);
    render(<AudioPlayer loadSource={loadSource} />);
    await act(() => settle());
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Play" }));
      await settle();
    });
    expect(loadSource).toHaveBeenCalledTimes(2);
    expect(play).not.toHaveBeenCalled();
    expect(screen.getByRole("status").textContent).toBe("This recording could not be played.");
  });

  it("says so when the recording cannot be played", async () => {
    play.mockImplementation(() => Promise.reject(new DOMException("no", "NotSupportedError")));
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(<AudioPlayer loadSource={async () => ({ url: "blob:recording", duration: 1 })} />);
    await act(() => settle());
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Play" }));
      await settle();
    });
    expect(screen.getByRole("status").textContent).toBe("This recording could not be played.");
  });
});
