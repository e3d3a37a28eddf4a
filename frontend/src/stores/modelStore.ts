// The main page's one source of truth about speech models: the list, the active model and the
// downloads under way with their progress and speed.
import { create } from "zustand";
import { showDownloadFailure } from "../lib/downloadFailure";
import { commands, listenEvent } from "../lib/native";
import type { DownloadProgress, ModelInfo } from "../lib/types";
import { nextSpeed, type SpeedRecord } from "./downloadSpeed";

export interface ModelState {
  models: ModelInfo[];
  currentModel: string;
  downloadingModels: Set<string>;
  verifyingModels: Set<string>;
  extractingModels: Set<string>;
  downloadProgress: Map<string, DownloadProgress>;
  downloadStats: Map<string, SpeedRecord>;
  loading: boolean;
  isRescanning: boolean;
  initialized: boolean;

  initialize: () => Promise<void>;
  loadModels: () => Promise<void>;
  loadCurrentModel: () => Promise<void>;
  rescanLocalModels: () => Promise<void>;
  selectModel: (id: string) => Promise<boolean>;
  downloadModel: (id: string) => Promise<boolean>;
  cancelDownload: (id: string) => Promise<boolean>;
  deleteModel: (id: string) => Promise<boolean>;
}

const withItem = (set: Set<string>, id: string) => new Set(set).add(id);
const withoutItem = (set: Set<string>, id: string) => {
  const next = new Set(set);
  next.delete(id);
  return next;
};
const withoutKey = <V>(map: Map<string, V>, id: string) => {
  const next = new Map(map);
  next.delete(id);
  return next;
};

export interface ModelStoreOptions {
  now?: () => number;
  showError?: (message: string) => void;
}

export const createModelStore = ({ now = () => Date.now(), showError = showDownloadFailure }: ModelStoreOptions = {}) =>
  create<ModelState>()((set, get) => {
    // Forgets a download: not downloading, not verifying, no progress or speed.
    const unmark = (id: string) =>
      set((s) => ({
        downloadingModels: withoutItem(s.downloadingModels, id),
        verifyingModels: withoutItem(s.verifyingModels, id),
        downloadProgress: withoutKey(s.downloadProgress, id),
        downloadStats: withoutKey(s.downloadStats, id),
      }));
    let starting = false;
    const reloadBoth = async () => {
      await get().loadModels();
      await get().loadCurrentModel();
    };

    return {
      models: [],
      currentModel: "",
      downloadingModels: new Set(),
      verifyingModels: new Set(),
      extractingModels: new Set(),
      downloadProgress: new Map(),
      downloadStats: new Map(),
      loading: true,
      isRescanning: false,
      initialized: false,

      initialize: async () => {
        if (get().initialized || starting) return;
        starting = true;
        await Promise.all([get().loadModels(), get().loadCurrentModel()]);
        listenEvent<DownloadProgress>("model-download-progress", (p) =>
          set((s) => ({
            downloadProgress: new Map(s.downloadProgress).set(p.model_id, p),
            downloadStats: new Map(s.downloadStats).set(
              p.model_id,
              nextSpeed(s.downloadStats.get(p.model_id), p.downloaded, now()),
            ),
          })),
        );
        listenEvent<string>("model-verification-started", (id) =>
          set((s) => ({ verifyingModels: withItem(s.verifyingModels, id) })),
        );
        listenEvent<string>("model-verification-completed", (id) =>
          set((s) => ({ verifyingModels: withoutItem(s.verifyingModels, id) })),
        );
        listenEvent<string>("model-extraction-started", (id) =>
          set((s) => ({ extractingModels: withItem(s.extractingModels, id) })),
        );
        listenEvent<string>("model-extraction-completed", (id) => {
          set((s) => ({ extractingModels: withoutItem(s.extractingModels, id) }));
          void get().loadModels();
        });
        listenEvent<{ model_id: string }>("model-extraction-failed", (p) =>
          set((s) => ({ extractingModels: withoutItem(s.extractingModels, p.model_id) })),
        );
        listenEvent<string>("model-download-complete", (id) => {
          unmark(id);
          void get().loadModels();
        });
        listenEvent<{ model_id: string; error: string }>("model-download-failed", (p) => {
          unmark(p.model_id);
          showError(p.error);
        });
        listenEvent<string>("model-download-cancelled", (id) => unmark(id));
        for (const event of ["model-deleted", "model-state-changed", "models-updated"]) {
          listenEvent(event, () => void reloadBoth());
        }
        set({ initialized: true });
      },

      loadModels: async () => {
        try {
          const result = await commands.getAvailableModels();
          if (result.status === "ok") {
            set((s) => {
              const downloading = new Set(s.downloadingModels);
              const reported = new Set(result.data.filter((m) => m.is_downloading).map((m) => m.id));
              for (const id of reported) downloading.add(id);
              for (const id of [...downloading]) {
                if (!reported.has(id) && !s.downloadProgress.has(id)) downloading.delete(id);
              }
              return { models: result.data, downloadingModels: downloading };
            });
          } else {
            console.error("Failed to load models:", result.error);
          }
        } catch (error) {
          console.error("Failed to load models:", error);
        } finally {
          set({ loading: false });
        }
      },

      loadCurrentModel: async () => {
        try {
          const result = await commands.getCurrentModel();
          if (result.status === "ok") set({ currentModel: result.data });
          else console.warn("Failed to load current model:", result.error);
        } catch (error) {
          console.error("Failed to load current model:", error);
        }
      },

      rescanLocalModels: async () => {
        set({ isRescanning: true });
        try {
          const result = await commands.rescanLocalModels();
          if (result.status === "error") console.warn("Failed to rescan local models:", result.error);
        } catch (error) {
          console.warn("Failed to rescan local models:", error);
        } finally {
          set({ isRescanning: false });
        }
      },

      selectModel: async (id) => {
        try {
          const result = await commands.setActiveModel(id);
          if (result.status !== "ok") {
            console.warn(`Failed to select model ${id}:`, result.error);
            return false;
          }
          set({ currentModel: id });
          return true;
        } catch (error) {
          console.error(`Failed to select model ${id}:`, error);
          return false;
        }
      },

      downloadModel: async (id) => {
        set((s) => ({
          downloadingModels: withItem(s.downloadingModels, id),
          downloadProgress: new Map(s.downloadProgress).set(id, { model_id: id, downloaded: 0, total: 0, percentage: 0 }),
        }));
        try {
          const result = await commands.downloadModel(id);
          if (result.status === "ok") return true;
          console.warn(`Failed to download model ${id}:`, result.error);
        } catch (error) {
          console.error(`Failed to download model ${id}:`, error);
        }
        set((s) => ({
          downloadingModels: withoutItem(s.downloadingModels, id),
          downloadProgress: withoutKey(s.downloadProgress, id),
          downloadStats: withoutKey(s.downloadStats, id),
        }));
        return false;
      },

      cancelDownload: async (id) => {
        try {
          const result = await commands.cancelDownload(id);
          if (result.status !== "ok") {
            console.warn(`Failed to cancel download of ${id}:`, result.error);
            return false;
          }
        } catch (error) {
          console.error(`Failed to cancel download of ${id}:`, error);
          return false;
        }
        set((s) => ({
          downloadingModels: withoutItem(s.downloadingModels, id),
          downloadProgress: withoutKey(s.downloadProgress, id),
          downloadStats: withoutKey(s.downloadStats, id),
        }));
        await get().loadModels();
        return true;
      },

      deleteModel: async (id) => {
        try {
          const result = await commands.deleteModel(id);
          if (result.status !== "ok") {
            console.warn(`Failed to delete model ${id}:`, result.error);
            return false;
          }
        } catch (error) {
          console.error(`Failed to delete model ${id}:`, error);
          return false;
        }
        await reloadBoth();
        return true;
      },
    };
  });

export const useModelStore = createModelStore();
