import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ModelInfo } from "../lib/types";
import { installFakeNative, Refusal, settle, type FakeNative } from "../testing/fakeNative";
import { nextSpeed } from "./downloadSpeed";
import { createModelStore } from "./modelStore";

const model = (id: string, extra: Partial<ModelInfo> = {}) => ({ id, name: id, is_downloading: false, ...extra }) as ModelInfo;

let native: FakeNative;
let list: ModelInfo[];
let clock: number;
const shown: string[] = [];

beforeEach(() => {
  list = [model("small"), model("turbo")];
  clock = 0;
  shown.length = 0;
  native = installFakeNative({
    get_available_models: () => list,
    get_current_model: () => "small",
  });
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

async function started() {
  const store = createModelStore({ now: () => clock, showError: (m) => shown.push(m) });
  await store.getState().initialize();
  await settle();
  return store;
}

describe("download speed", () => {
  it("starts at zero, counts only reports more than half a second apart, and averages", () => {
    const mb = 1_048_576;
    const first = nextSpeed(undefined, 0, 0);
    expect(first.speed).toBe(0);
    expect(nextSpeed(first, mb, 500)).toBe(first);
    const second = nextSpeed(first, 2 * mb, 1000);
    expect(second.speed).toBeCloseTo(2);
    const third = nextSpeed(second, 6 * mb, 2000);
    expect(third.speed).toBeCloseTo(0.8 * 2 + 0.2 * 4);
    // A restarted transfer counts as no progress and pulls the average down by a fifth.
    const restarted = nextSpeed(third, 0, 3000);
    expect(restarted.speed).toBeCloseTo(0.8 * third.speed);
  });
});

describe("model store", () => {
  it("loads the list and the active model once, however often it is started", async () => {
    const store = await started();
    await store.getState().initialize();
    expect(store.getState().models.map((m) => m.id)).toEqual(["small", "turbo"]);
    expect(store.getState().currentModel).toBe("small");
    expect(store.getState().loading).toBe(false);
    expect(native.callsOf("get_available_models")).toHaveLength(1);
  });

  it("marks a download at 0 % at once and unmarks it when it fails", async () => {
    const store = await started();
    native.handle("download_model", () => {
      throw new Refusal("disk full");
    });
    const running = store.getState().downloadModel("turbo");
    expect(store.getState().downloadingModels.has("turbo")).toBe(true);
    expect(store.getState().downloadProgress.get("turbo")).toEqual({ model_id: "turbo", downloaded: 0, total: 0, percentage: 0 });
    expect(await running).toBe(false);
    expect(store.getState().downloadingModels.has("turbo")).toBe(false);
    expect(store.getState().downloadProgress.has("turbo")).toBe(false);
  });

  it("keeps a started download marked at 0 % until the native side reports on it", async () => {
    const store = await started();
    native.handle("download_model", () => null);
    expect(await store.getState().downloadModel("turbo")).toBe(true);
    expect(store.getState().downloadingModels.has("turbo")).toBe(true);
    expect(store.getState().downloadProgress.get("turbo")?.percentage).toBe(0);
  });

  it.each([
    ["model-verification-completed", true],
    ["model-download-cancelled", false],
  ])("after %s the model is no longer verifying (still downloading: %s)", async (event, downloading) => {
    const store = await started();
    native.handle("download_model", () => null);
    await store.getState().downloadModel("turbo");
    native.emit("model-download-progress", { model_id: "turbo", downloaded: 5, total: 10, percentage: 50 });
    native.emit("model-verification-started", "turbo");
    native.emit(event, "turbo");
    await settle();
    expect(store.getState().verifyingModels.has("turbo")).toBe(false);
    expect(store.getState().downloadingModels.has("turbo")).toBe(downloading);
    expect(store.getState().downloadProgress.has("turbo")).toBe(downloading);
  });

  it("cancels a download only when the native side stops it", async () => {
    const store = await started();
    native.handle("download_model", () => null);
    await store.getState().downloadModel("turbo");
    native.handle("cancel_download", () => {
      throw new Refusal("no such download");
    });
    expect(await store.getState().cancelDownload("turbo")).toBe(false);
    expect(store.getState().downloadingModels.has("turbo")).toBe(true);

    native.handle("cancel_download", () => null);
    // The stopped transfer leaves its partial file, which the reloaded list shows.
    list = [model("small"), model("turbo", { partial_size: 5 })];
    expect(await store.getState().cancelDownload("turbo")).toBe(true);
    expect(store.getState().downloadingModels.has("turbo")).toBe(false);
    expect(store.getState().downloadProgress.has("turbo")).toBe(false);
    expect(store.getState().models.find((m) => m.id === "turbo")?.partial_size).toBe(5);
  });

  it("after a deletion shows the list and the active model the native side now has, and nothing after a refusal", async () => {
    const store = await started();
    native.handle("delete_model", () => {
      throw new Refusal("model in use");
    });
    list = [model("turbo")];
    expect(await store.getState().deleteModel("small")).toBe(false);
    expect(store.getState().models.map((m) => m.id)).toEqual(["small", "turbo"]);

    native.handle("delete_model", () => null);
    native.handle("get_current_model", () => "");
    expect(await store.getState().deleteModel("small")).toBe(true);
    expect(store.getState().models.map((m) => m.id)).toEqual(["turbo"]);
    expect(store.getState().currentModel).toBe("");
    expect(native.callsOf("delete_model")).toEqual([{ modelId: "small" }, { modelId: "small" }]);
  });

  it("records progress even for a model never marked, and its speed", async () => {
    const store = await started();
    native.emit("model-download-progress", { model_id: "large", downloaded: 0, total: 0, percentage: 0 });
    clock = 1000;
    native.emit("model-download-progress", { model_id: "large", downloaded: 1_048_576, total: 0, percentage: 0 });
    expect(store.getState().downloadProgress.get("large")?.downloaded).toBe(1_048_576);
    expect(store.getState().downloadStats.get("large")?.speed).toBeCloseTo(1);
  });

  it("merges downloads the list reports and drops stale ones without progress", async () => {
    list = [model("small", { is_downloading: true }), model("turbo")];
    const store = await started();
    expect([...store.getState().downloadingModels]).toEqual(["small"]);
    list = [model("small"), model("turbo")];
    await store.getState().loadModels();
    expect(store.getState().downloadingModels.size).toBe(0);
  });

  it("follows verification, completion and failure events", async () => {
    const store = await started();
    native.emit("model-download-progress", { model_id: "turbo", downloaded: 5, total: 10, percentage: 50 });
    native.emit("model-verification-started", "turbo");
    expect(store.getState().verifyingModels.has("turbo")).toBe(true);
    native.emit("model-download-complete", "turbo");
    await settle();
    expect(store.getState().verifyingModels.has("turbo")).toBe(false);
    expect(store.getState().downloadProgress.has("turbo")).toBe(false);
    expect(native.callsOf("get_available_models")).toHaveLength(2);

    native.emit("model-download-failed", { model_id: "small", error: "checksum mismatch" });
    expect(shown).toEqual(["checksum mismatch"]);
  });

  it("selects a model only when the native side accepts it", async () => {
    const store = await started();
    native.handle("set_active_model", ({ modelId }) => {
      if (modelId === "turbo") return null;
      throw new Refusal("not downloaded");
    });
    expect(await store.getState().selectModel("large")).toBe(false);
    expect(store.getState().currentModel).toBe("small");
    expect(await store.getState().selectModel("turbo")).toBe(true);
    expect(store.getState().currentModel).toBe("turbo");
  });
});
