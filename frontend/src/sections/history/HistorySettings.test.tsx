import { act, cleanup, fireEvent, render, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import "../../i18n";
import type { HistoryEntry, PaginatedHistory } from "../../lib/types";
import { installFakeNative, Refusal, settle, type FakeNative } from "../../testing/fakeNative";
import { HistorySettings } from "./HistorySettings";

vi.mock("sonner", () => ({ toast: { error: vi.fn() } }));
import { toast } from "sonner";

// The browser's view of the list: the test scrolls, and the watchers of the list's end hear it.
const watchers: { callback: IntersectionObserverCallback; targets: Element[]; connected: boolean }[] = [];
class ListEndWatch {
  private readonly watch: (typeof watchers)[number];
  constructor(callback: IntersectionObserverCallback) {
    this.watch = { callback, targets: [], connected: true };
    watchers.push(this.watch);
  }
  observe(target: Element) {
    this.watch.targets.push(target);
  }
  disconnect() {
    this.watch.connected = false;
  }
  unobserve() {}
  takeRecords() {
    return [];
  }
}

async function scrollToEnd() {
  await act(async () => {
    for (const watch of watchers.filter((w) => w.connected)) {
      const ends = watch.targets.filter((t) => t.isConnected && t.hasAttribute("data-history-end"));
      if (ends.length > 0) watch.callback(ends.map((target) => ({ isIntersecting: true, target }) as IntersectionObserverEntry), watch as never);
    }
    await settle();
  });
}

const entry = (id: number, extra: Partial<HistoryEntry> = {}): HistoryEntry => ({
  id,
  file_name: `parlen-${id}.wav`,
  timestamp: 1_700_000_000 + id,
  saved: false,
  title: "",
  transcription_text: `dictation ${id}`,
  post_processed_text: null,
  post_process_prompt: null,
  post_process_requested: false,
  ...extra,
});

const page = (ids: number[], has_more: boolean): PaginatedHistory => ({ entries: ids.map((id) => entry(id)), has_more });

let native: FakeNative;
// What the native side stores; the first page is the newest entries.
let stored: number[];

beforeEach(() => {
  watchers.length = 0;
  vi.stubGlobal("IntersectionObserver", ListEndWatch);
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.mocked(toast.error).mockClear();
  stored = [5, 4];
  native = installFakeNative({
    get_history_entries: ({ cursor }) => (cursor === null ? page(stored, false) : page([], false)),
  });
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

async function shown() {
  const view = render(<HistorySettings />);
  await act(() => settle());
  const ids = () => [...view.container.querySelectorAll("[data-history-id]")].map((row) => Number(row.getAttribute("data-history-id")));
  const row = (id: number) => within(view.container.querySelector(`[data-history-id="${id}"]`) as HTMLElement);
  const click = async (id: number, label: string) => {
    await act(async () => {
      fireEvent.click(row(id).getByLabelText(label));
      await settle();
    });
  };
  return { view, ids, row, click };
}

describe("History section", () => {
  it("appends the next page when the list's end comes into view, until none is left", async () => {
    native.handle("get_history_entries", ({ cursor }) => (cursor === null ? page([5, 4], true) : page([3, 2], false)));
    const { ids } = await shown();
    expect(ids()).toEqual([5, 4]);
    await scrollToEnd();
    expect(ids()).toEqual([5, 4, 3, 2]);
    expect(native.callsOf("get_history_entries")).toEqual([{ cursor: null, limit: 30 }, { cursor: 4, limit: 30 }]);
    await scrollToEnd();
    expect(native.callsOf("get_history_entries")).toHaveLength(2);
  });

  it("asks for a page once while it is on its way, however often the end is seen", async () => {
    const waiting: ((next: PaginatedHistory) => void)[] = [];
    native.handle("get_history_entries", ({ cursor }) =>
      cursor === null ? page([5, 4], true) : new Promise<PaginatedHistory>((resolve) => waiting.push(resolve)),
    );
    const { ids } = await shown();
    await scrollToEnd();
    await scrollToEnd();
    await act(async () => {
      for (const deliver of waiting) deliver(page([3], false));
      await settle();
    });
    expect(ids()).toEqual([5, 4, 3]);
  });

  it("keeps an entry saved once the native side has it, and unsaved after a refusal", async () => {
    native.handle("toggle_history_entry_saved", ({ id }) => {
      if (id === 4) throw new Refusal("database is locked");
      return null;
    });
    const { row, click } = await shown();
    await click(5, "Save transcription");
    expect(row(5).getByLabelText("Remove from saved")).toBeTruthy();
    await click(4, "Save transcription");
    expect(row(4).getByLabelText("Save transcription")).toBeTruthy();
    expect(native.callsOf("toggle_history_entry_saved")).toEqual([{ id: 5 }, { id: 4 }]);
  });

  it("removes a deleted entry, and shows it again when the native side kept it", async () => {
    native.handle("delete_history_entry", ({ id }) => {
      if (id === 4) throw new Refusal("database is locked");
      stored = stored.filter((kept) => kept !== id);
      return null;
    });
    const { ids, click } = await shown();
    await click(5, "Delete entry");
    expect(ids()).toEqual([4]);
    await click(4, "Delete entry");
    expect(ids()).toEqual([4]);
  });

  it("shows an entry as transcribing until the native side answers, and says so when it could not", async () => {
    let answer: (ok: boolean) => void = () => {};
    native.handle("retry_history_entry_transcription", () =>
      new Promise((resolve, reject) => (answer = (ok) => (ok ? resolve(null) : reject("no model loaded")))),
    );
    const { row, click } = await shown();
    for (const ok of [true, false]) {
      await click(5, "Re-transcribe");
      expect(row(5).getByText("Transcribing...")).toBeTruthy();
      await act(async () => {
        answer(ok);
        await settle();
      });
      expect(row(5).queryByText("Transcribing...")).toBeNull();
      expect(row(5).getByText("dictation 5")).toBeTruthy();
      expect(vi.mocked(toast.error).mock.calls).toEqual(ok ? [] : [["Failed to re-transcribe. Please try again."]]);
    }
    expect(native.callsOf("retry_history_entry_transcription")).toEqual([{ id: 5 }, { id: 5 }]);
  });
});
