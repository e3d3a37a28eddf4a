// The main page's copy of the native settings: every control reads from here and writes
// through here. Changes show at once and are put back when the native side refuses them.
import { create } from "zustand";
import { commands, listenEvent } from "../lib/native";
import type { AppSettings, AudioDevice, CustomSounds } from "../lib/types";
import { sendSetting } from "./settingCommands";

export const DEFAULT_DEVICE_ENTRY: AudioDevice = { index: "default", name: "Default", is_default: true };

type PostProcessField = "base_url" | "api_key" | "model";

export interface SettingsState {
  settings: AppSettings | null;
  defaultSettings: AppSettings | null;
  isLoading: boolean;
  isUpdatingKeys: Record<string, boolean>;
  audioDevices: AudioDevice[];
  // Whether the sound server offered any microphone at the last look (null: not looked yet).
  microphonesFound: boolean | null;
  outputDevices: AudioDevice[];
  customSounds: CustomSounds;
  postProcessModelOptions: Record<string, string[]>;
  // Why the last model list request of a provider failed; absent after a success.
  postProcessModelsError: Record<string, string>;
  updateChecksLocked: boolean | null;
  // Providers whose API key the keyring did not take, with why: the key lives for this run only.
  apiKeyNotices: Partial<Record<string, string>>;
  initialized: boolean;

  initialize: () => Promise<void>;
  isUpdating: (key: string) => boolean;
  getSetting: <K extends keyof AppSettings>(key: K) => AppSettings[K] | undefined;
  audioFeedbackEnabled: () => boolean;
  refreshSettings: () => Promise<void>;
  loadDefaultSettings: () => Promise<void>;
  loadUpdateChecksLocked: () => Promise<void>;
  refreshApiKeyNotices: () => Promise<void>;
  refreshAudioDevices: () => Promise<void>;
  refreshOutputDevices: () => Promise<void>;
  checkCustomSounds: () => Promise<void>;
  playTestSound: (soundType: string) => Promise<void>;
  updateSetting: (key: string, value: unknown) => Promise<void>;
  resetSetting: (key: string) => Promise<void>;
  updateBinding: (id: string, binding: string) => Promise<void>;
  resetBinding: (id: string) => Promise<void>;
  setPostProcessProvider: (providerId: string) => Promise<void>;
  updatePostProcessSetting: (field: PostProcessField, providerId: string, value: string) => Promise<void>;
  updatePostProcessBaseUrl: (providerId: string, baseUrl: string) => Promise<void>;
  updatePostProcessApiKey: (providerId: string, apiKey: string) => Promise<void>;
  updatePostProcessModel: (providerId: string, model: string) => Promise<void>;
  fetchPostProcessModels: (providerId: string) => Promise<string[]>;
}

// Fields the page fills in when the stored record leaves them out.
function withFills(settings: AppSettings): AppSettings {
  return {
    ...settings,
    always_on_microphone: settings.always_on_microphone ?? false,
    selected_microphone: settings.selected_microphone ?? "Default",
    clamshell_microphone: settings.clamshell_microphone ?? "Default",
    selected_output_device: settings.selected_output_device ?? "Default",
  };
}

function withDefaultEntry(devices: AudioDevice[]): AudioDevice[] {
  return [DEFAULT_DEVICE_ENTRY, ...devices.filter((d) => d.name !== "Default" && d.name !== "default")];
}

export const createSettingsStore = () =>
  create<SettingsState>()((set, get) => {
    const busy = (key: string, on: boolean) =>
      set((s) => {
        const next = { ...s.isUpdatingKeys };
        if (on) next[key] = true;
        else delete next[key];
        return { isUpdatingKeys: next };
      });
    const setModelOptions = (providerId: string, models: string[]) =>
      set((s) => ({ postProcessModelOptions: { ...s.postProcessModelOptions, [providerId]: models } }));
    const setModelsError = (providerId: string, error: string | null) =>
      set((s) => {
        const errors = { ...s.postProcessModelsError };
        if (error === null) delete errors[providerId];
        else errors[providerId] = error;
        return { postProcessModelsError: errors };
      });
    const patchSettings = (patch: Partial<AppSettings>) =>
      set((s) => (s.settings ? { settings: { ...s.settings, ...patch } } : {}));

    return {
      settings: null,
      defaultSettings: null,
      isLoading: true,
      isUpdatingKeys: {},
      audioDevices: [],
      microphonesFound: null,
      outputDevices: [],
      customSounds: { start: false, stop: false },
      postProcessModelOptions: {},
      postProcessModelsError: {},
      updateChecksLocked: null,
      apiKeyNotices: {},
      initialized: false,

      initialize: async () => {
        if (get().initialized) return;
        set({ initialized: true });
        const s = get();
        await Promise.all([
          s.loadDefaultSettings(),
          s.refreshSettings(),
          s.checkCustomSounds(),
          s.loadUpdateChecksLocked(),
          s.refreshApiKeyNotices(),
        ]);
        // The keyring answers a saved key later, once the user has answered its prompt.
        listenEvent("api-key-storage-changed", () => void get().refreshApiKeyNotices());
        listenEvent("model-state-changed", () => void get().refreshSettings());
        listenEvent<{ setting?: string }>("settings-changed", (payload) => {
          void get().refreshSettings();
          if (payload?.setting === "selected_microphone") void get().refreshAudioDevices();
        });
        // A sound server that appears, restarts or goes away changes both lists.
        listenEvent("audio-devices-changed", () => {
          void get().refreshAudioDevices();
          void get().refreshOutputDevices();
        });
      },

      isUpdating: (key) => get().isUpdatingKeys[key] === true,
      getSetting: (key) => get().settings?.[key],
      audioFeedbackEnabled: () => get().settings?.audio_feedback ?? false,

      refreshSettings: async () => {
        try {
          const result = await commands.getAppSettings();
          if (result.status === "ok") set({ settings: withFills(result.data), isLoading: false });
          else {
            console.error("Failed to load settings:", result.error);
            set({ isLoading: false });
          }
        } catch (error) {
          console.error("Failed to load settings:", error);
          set({ isLoading: false });
        }
      },

      loadDefaultSettings: async () => {
        try {
          const result = await commands.getDefaultSettings();
          if (result.status === "ok") set({ defaultSettings: result.data });
          else console.error("Failed to load default settings:", result.error);
        } catch (error) {
          console.error("Failed to load default settings:", error);
        }
      },

      loadUpdateChecksLocked: async () => {
        try {
          set({ updateChecksLocked: await commands.isUpdateChecksLocked() });
        } catch (error) {
          console.error("Failed to check update checks lock state:", error);
          set({ updateChecksLocked: false });
        }
      },

      refreshApiKeyNotices: async () => {
        try {
          set({ apiKeyNotices: await commands.getApiKeyStorageNotices() });
        } catch (error) {
          console.error("Failed to read where the API keys are kept:", error);
        }
      },

      refreshAudioDevices: async () => {
        try {
          const result = await commands.getAvailableMicrophones();
          const found = result.status === "ok" ? withDefaultEntry(result.data).length - 1 : 0;
          console.log(`Microphone list: ${found} found`);
          set({
            audioDevices: result.status === "ok" ? withDefaultEntry(result.data) : [DEFAULT_DEVICE_ENTRY],
            microphonesFound: found > 0,
          });
        } catch (error) {
          console.error("Failed to load audio devices:", error);
          set({ audioDevices: [DEFAULT_DEVICE_ENTRY], microphonesFound: false });
        }
      },

      refreshOutputDevices: async () => {
        try {
          const result = await commands.getAvailableOutputDevices();
          set({ outputDevices: result.status === "ok" ? withDefaultEntry(result.data) : [DEFAULT_DEVICE_ENTRY] });
        } catch (error) {
          console.error("Failed to load output devices:", error);
          set({ outputDevices: [DEFAULT_DEVICE_ENTRY] });
        }
      },

      checkCustomSounds: async () => {
        try {
          set({ customSounds: await commands.checkCustomSounds() });
        } catch (error) {
          console.error("Failed to check custom sounds:", error);
        }
      },

      playTestSound: async (soundType) => {
        try {
          await commands.playTestSound(soundType);
        } catch (error) {
          console.error(`Failed to play test sound (${soundType}):`, error);
        }
      },

      updateSetting: async (key, value) => {
        const before = get().settings;
        busy(key, true);
        try {
          if (before) patchSettings({ [key]: value });
          const sent = await sendSetting(key, value);
          if (!sent && key !== "bindings" && key !== "selected_model") console.warn(`No handler for setting: ${key}`);
        } catch (error) {
          console.error(`Failed to update setting ${key}:`, error);
          if (before) set({ settings: before });
        } finally {
          busy(key, false);
        }
      },

      resetSetting: async (key) => {
        const defaults = get().defaultSettings;
        if (!defaults || defaults[key] === undefined) return;
        await get().updateSetting(key, defaults[key]);
      },

      updateBinding: async (id, binding) => {
        const key = `binding_${id}`;
        const old = get().settings?.bindings?.[id]?.current_binding;
        busy(key, true);
        const putBinding = (text: string) =>
          set((s) => {
            const current = s.settings?.bindings?.[id];
            if (!s.settings || !current) return {};
            return {
              settings: { ...s.settings, bindings: { ...s.settings.bindings, [id]: { ...current, current_binding: text } } },
            };
          });
        try {
          putBinding(binding);
          const result = await commands.changeBinding(id, binding);
          if (result.status === "error") throw new Error(result.error);
          if (!result.data.success) throw new Error(result.data.error ?? "Failed to update binding");
        } catch (error) {
          console.error(`Failed to update binding ${id}:`, error);
          if (old !== undefined) putBinding(old);
          throw error;
        } finally {
          busy(key, false);
        }
      },

      resetBinding: async (id) => {
        const key = `binding_${id}`;
        busy(key, true);
        try {
          await commands.resetBinding(id);
          await get().refreshSettings();
        } catch (error) {
          console.error(`Failed to reset binding ${id}:`, error);
        } finally {
          busy(key, false);
        }
      },

      setPostProcessProvider: async (providerId) => {
        const key = "post_process_provider_id";
        const previous = get().settings?.post_process_provider_id;
        busy(key, true);
        try {
          patchSettings({ post_process_provider_id: providerId });
          setModelOptions(providerId, []);
          await commands.setPostProcessProvider(providerId);
          await get().refreshSettings();
        } catch (error) {
          console.error("Failed to set post-process provider:", error);
          if (previous !== undefined) patchSettings({ post_process_provider_id: previous });
        } finally {
          busy(key, false);
        }
      },

      updatePostProcessSetting: async (field, providerId, value) => {
        const key = `post_process_${field}:${providerId}`;
        busy(key, true);
        try {
          if (field === "base_url") await commands.changePostProcessBaseUrlSetting(providerId, value);
          else if (field === "api_key") await commands.changePostProcessApiKeySetting(providerId, value);
          else await commands.changePostProcessModelSetting(providerId, value);
          await get().refreshSettings();
        } catch (error) {
          console.error(`Failed to update post-process ${field.replace("_", " ")}:`, error);
        } finally {
          busy(key, false);
        }
      },

      updatePostProcessBaseUrl: async (providerId, baseUrl) => {
        const key = `post_process_base_url:${providerId}`;
        busy(key, true);
        try {
          const stored = await commands.changePostProcessBaseUrlSetting(providerId, baseUrl);
          if (stored.status === "error") {
            console.error("Failed to persist base URL:", stored.error);
            return;
          }
          // A new address may serve other models, so the model must be chosen again.
          const cleared = await commands.changePostProcessModelSetting(providerId, "");
          if (cleared.status === "error") {
            console.error("Failed to reset model setting:", cleared.error);
            return;
          }
          setModelOptions(providerId, []);
          await get().refreshSettings();
        } catch (error) {
          console.error("Failed to update post-process base URL:", error);
        } finally {
          busy(key, false);
        }
      },

      updatePostProcessApiKey: async (providerId, apiKey) => {
        setModelOptions(providerId, []);
        await get().updatePostProcessSetting("api_key", providerId, apiKey);
      },

      updatePostProcessModel: (providerId, model) => get().updatePostProcessSetting("model", providerId, model),

      fetchPostProcessModels: async (providerId) => {
        const key = `post_process_models_fetch:${providerId}`;
        busy(key, true);
        try {
          const result = await commands.fetchPostProcessModels(providerId);
          if (result.status === "ok") {
            setModelOptions(providerId, result.data);
            setModelsError(providerId, null);
            return result.data;
          }
          console.error("Failed to fetch models:", result.error);
          setModelsError(providerId, String(result.error));
          return [];
        } catch (error) {
          console.error("Failed to fetch models:", error);
          setModelsError(providerId, String(error));
          return [];
        } finally {
          busy(key, false);
        }
      },
    };
  });

export const useSettingsStore = createSettingsStore();

// The accessor components use: it starts loading the first time it is read.
export function useSettings(): SettingsState {
  const state = useSettingsStore();
  if (state.isLoading && !state.initialized) void state.initialize();
  return state;
}
