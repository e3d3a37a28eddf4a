// The post-processing step: its hotkey, the language-model provider and the prompts.
import { RefreshCcw } from "lucide-react";
import { useEffect, useState } from "react";
import { Trans, useTranslation } from "react-i18next";
import { Alert, Button, Dropdown, SettingRow, SettingsGroup, SettingsSection, TextArea, TextInput } from "../../components/ui";
import { isolatePlaceholders } from "../../lib/bidi";
import { commands } from "../../lib/native";
import type { AppSettings } from "../../lib/types";
import { useSettings, useSettingsStore } from "../../stores/settingsStore";
import { ShortcutInput } from "../general/ShortcutInput";
import { ModelSelect } from "./ModelSelect";
import { canCreatePrompt, canUpdatePrompt, modelOptions, offeredProviders, readyToFetch, selectedProvider } from "./postProcessRules";

const P = "settings.postProcessing";

// A field that keeps its own text while the user types and writes when it loses focus.
function useFieldCopy(stored: string) {
  const [text, setText] = useState(stored);
  useEffect(() => setText(stored), [stored]);
  return [text, setText] as const;
}

// Whether the system's on-device model answers here: null until it has said.
function useOnDeviceModelAvailable(): boolean | null {
  const [available, setAvailable] = useState<boolean | null>(null);
  useEffect(() => {
    let live = true;
    commands
      .checkAppleIntelligenceAvailable()
      .then((answer) => live && setAvailable(answer))
      .catch((error) => {
        console.error("Failed to check Apple Intelligence availability:", error);
        if (live) setAvailable(false);
      });
    return () => {
      live = false;
    };
  }, []);
  return available;
}

function PostProcessingSettingsApi() {
  const { t } = useTranslation();
  const store = useSettings();
  const { settings, isUpdating, postProcessModelOptions, apiKeyNotices } = store;
  const { id, provider } = selectedProvider(settings);
  const providers = settings?.post_process_providers ?? [];
  const apiKey = settings?.post_process_api_keys?.[id] ?? "";
  const model = settings?.post_process_models?.[id] ?? "";
  const [unavailable, setUnavailable] = useState(false);
  const onDevice = useOnDeviceModelAvailable();
  const [baseUrl, setBaseUrl] = useFieldCopy(provider?.base_url ?? "");
  const [key, setKey] = useFieldCopy(apiKey);
  const fetching = isUpdating(`post_process_models_fetch:${id}`);
  // Set when Refresh was pressed before the provider could be asked; cleared by the next press.
  const [missing, setMissing] = useState<"apiKey" | "baseUrl" | null>(null);
  useEffect(() => setMissing(null), [id]);
  const fetchError = store.postProcessModelsError[id];
  const refresh = () => {
    if (provider && !readyToFetch(provider, id === "custom" ? "" : key)) {
      setMissing(id === "custom" ? "baseUrl" : "apiKey");
      return;
    }
    setMissing(null);
    void store.fetchPostProcessModels(id);
  };

  const chooseProvider = async (next: string) => {
    setUnavailable(false);
    if (next === id) return;
    if (next === "apple_intelligence") {
      try {
        if (!(await commands.checkAppleIntelligenceAvailable())) setUnavailable(true);
      } catch (error) {
        console.error("Failed to check Apple Intelligence availability:", error);
        setUnavailable(true);
      }
    }
    await store.setPostProcessProvider(next);
    const after = latestSettings();
    const chosen = after.post_process_providers?.find((p) => p.id === next);
    if (chosen && readyToFetch(chosen, after.post_process_api_keys?.[next] ?? "")) await store.fetchPostProcessModels(next);
  };

  const saveBaseUrl = () => {
    const address = baseUrl.trim();
    if (!address || address === provider?.base_url) return;
    void store.updatePostProcessBaseUrl(id, address);
  };
  // A key the keyring did not take lives for this run only; saving it again, even unchanged,
  // asks the keyring once more (which may ask for its password then).
  const keyNotice = apiKeyNotices[id];
  const saveKey = () => {
    const text = key.trim();
    if (text === apiKey && !(keyNotice && text)) return;
    void store.updatePostProcessApiKey(id, text);
  };

  const isApple = id === "apple_intelligence";
  return (
    <SettingsGroup title={t(`${P}.api.title`)}>
      <SettingRow title={t(`${P}.api.provider.title`)} description={t(`${P}.api.provider.description`)} grouped>
        <Dropdown
          className="min-w-[200px] flex-1"
          options={offeredProviders(providers, id, onDevice).map((p) => ({ value: p.id, label: p.label }))}
          selectedValue={id}
          onSelect={(value) => void chooseProvider(value)}
        />
      </SettingRow>
      {isApple ? (
        unavailable && (
          <Alert contained>{t(`${P}.api.appleIntelligence.unavailable`)}</Alert>
        )
      ) : (
        <>
          {id === "custom" && (
            <SettingRow title={t(`${P}.api.baseUrl.title`)} description={t(`${P}.api.baseUrl.description`)} grouped>
              <TextInput
                variant="compact"
                className="w-full min-w-0 @md:min-w-[380px]"
                aria-label={t(`${P}.api.baseUrl.title`)}
                value={baseUrl}
                placeholder="https://api.openai.com/v1"
                dir="ltr"
                onChange={(event) => setBaseUrl(event.target.value)}
                onBlur={saveBaseUrl}
                disabled={isUpdating(`post_process_base_url:${id}`)}
                title={isUpdating(`post_process_base_url:${id}`) ? t(`${P}.api.baseUrl.managed`) : undefined}
              />
            </SettingRow>
          )}
          <SettingRow title={t(`${P}.api.apiKey.title`)} description={t(`${P}.api.apiKey.description`)} grouped>
            <TextInput
              type="password"
              variant="compact"
              className="w-full min-w-0 @md:min-w-[320px]"
              aria-label={t(`${P}.api.apiKey.title`)}
              value={key}
              placeholder="sk-..."
              dir="ltr"
              onChange={(event) => setKey(event.target.value)}
              onBlur={saveKey}
              disabled={isUpdating(`post_process_api_key:${id}`)}
            />
          </SettingRow>
          {keyNotice && (
            <Alert variant="warning" contained>
              {t(`${P}.api.apiKey.notSaved`, { reason: keyNotice })}
            </Alert>
          )}
          <SettingRow
            title={t(`${P}.api.model.title`)}
            description={id === "custom" ? t(`${P}.api.model.descriptionCustom`) : t(`${P}.api.model.description`)}
            layout="stacked"
            grouped
          >
            <div className="flex items-center gap-2">
              <ModelSelect
                value={model}
                options={modelOptions(postProcessModelOptions[id] ?? [], model)}
                onChange={(name) => void store.updatePostProcessModel(id, name)}
                loading={fetching}
                disabled={isUpdating(`post_process_model:${id}`)}
              />
              <button
                type="button"
                aria-label={t(`${P}.api.model.refresh`)}
                title={t(`${P}.api.model.refresh`)}
                disabled={fetching}
                onClick={refresh}
                className="rounded-md p-1.5 text-text/70 hover:bg-logo-primary/10 hover:text-logo-primary disabled:cursor-not-allowed disabled:opacity-50"
              >
                <RefreshCcw width={16} height={16} className={fetching ? "animate-spin" : ""} />
              </button>
            </div>
            {(missing || (fetchError && !fetching)) && (
              <p role="status" className="mt-1 text-xs text-red-600 dark:text-red-400">
                {missing === "apiKey"
                  ? t(`${P}.api.model.needsApiKey`)
                  : missing === "baseUrl"
                    ? t(`${P}.api.model.needsBaseUrl`)
                    : t(`${P}.api.model.fetchFailed`, { error: fetchError })}
              </p>
            )}
          </SettingRow>
        </>
      )}
    </SettingsGroup>
  );
}

// The latest settings after an awaited store action (a render's copy would be stale).
function latestSettings(): AppSettings {
  return useSettingsStore.getState().settings ?? ({ bindings: {} } as AppSettings);
}

function PostProcessingSettingsPrompts() {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting, refreshSettings } = useSettings();
  const prompts = settings?.post_process_prompts ?? [];
  const selectedId = settings?.post_process_selected_prompt_id ?? null;
  const selected = prompts.find((p) => p.id === selectedId);
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState("");
  const [text, setText] = useState("");

  // Outside creating mode the fields follow the stored prompt, so a reload replaces open edits.
  useEffect(() => {
    if (creating) return;
    setName(selected?.name ?? "");
    setText(selected?.prompt ?? "");
  }, [creating, selected?.id, selected?.name, selected?.prompt]);

  const select = (id: string) => {
    setCreating(false);
    void updateSetting("post_process_selected_prompt_id", id);
  };
  const update = async () => {
    if (!selected) return;
    try {
      await commands.updatePostProcessPrompt(selected.id, name.trim(), text.trim());
      await refreshSettings();
    } catch (error) {
      console.error("Failed to update prompt:", error);
    }
  };
  const remove = async () => {
    if (!selected) return;
    try {
      await commands.deletePostProcessPrompt(selected.id);
      await refreshSettings();
      setCreating(false);
    } catch (error) {
      console.error("Failed to delete prompt:", error);
    }
  };
  const create = async () => {
    try {
      const result = await commands.addPostProcessPrompt(name.trim(), text.trim());
      if (result.status === "error") {
        console.error("Failed to create prompt:", result.error);
        return;
      }
      await refreshSettings();
      select(result.data.id);
    } catch (error) {
      console.error("Failed to create prompt:", error);
    }
  };
  const cancel = () => {
    setCreating(false);
    setName(selected?.name ?? "");
    setText(selected?.prompt ?? "");
  };

  const fields = (
    <div className="flex flex-col gap-2">
      <label className="flex flex-col gap-1 text-sm font-medium">
        {t(`${P}.prompts.label`)}
        <TextInput variant="compact" value={name} placeholder={t(`${P}.prompts.labelPlaceholder`)} onChange={(e) => setName(e.target.value)} />
      </label>
      <label className="flex flex-col gap-1 text-sm font-medium">
        {t(`${P}.prompts.instructions`)}
        <TextArea value={text} placeholder={isolatePlaceholders(t(`${P}.prompts.instructionsPlaceholder`))} onChange={(e) => setText(e.target.value)} />
      </label>
      <p className="text-xs text-muted">
        <Trans i18nKey={`${P}.prompts.tip`} components={{ code: <code className="rounded bg-mid-gray/20 px-1 text-text/80" /> }} />
      </p>
    </div>
  );

  return (
    <SettingsGroup title={t(`${P}.prompts.title`)}>
      <SettingRow title={t(`${P}.prompts.selected.title`)} description={isolatePlaceholders(t(`${P}.prompts.selected.description`))} layout="stacked" grouped>
        <div className="flex flex-col gap-3">
          <div className="flex items-center gap-2">
            <Dropdown
              className="min-w-[200px] flex-1"
              options={prompts.map((p) => ({ value: p.id, label: p.name }))}
              selectedValue={selectedId}
              onSelect={select}
              placeholder={prompts.length === 0 ? t(`${P}.prompts.none`) : t(`${P}.prompts.select`)}
              disabled={isUpdating("post_process_selected_prompt_id") || creating}
            />
            <Button
              onClick={() => {
                setCreating(true);
                setName("");
                setText("");
              }}
              disabled={creating}
            >
              {t(`${P}.prompts.createNew`)}
            </Button>
          </div>
          {creating ? (
            <>
              {fields}
              <div className="flex gap-2">
                <Button onClick={() => void create()} disabled={!canCreatePrompt(name, text)}>
                  {t(`${P}.prompts.create`)}
                </Button>
                <Button variant="secondary" onClick={cancel}>
                  {t("common.cancel")}
                </Button>
              </div>
            </>
          ) : selected ? (
            <>
              {fields}
              <div className="flex gap-2">
                <Button onClick={() => void update()} disabled={!canUpdatePrompt(selected, name, text)}>
                  {t(`${P}.prompts.update`)}
                </Button>
                <Button variant="secondary" onClick={() => void remove()} disabled={prompts.length <= 1}>
                  {t(`${P}.prompts.delete`)}
                </Button>
              </div>
            </>
          ) : (
            <div className="rounded-md bg-mid-gray/10 p-3 text-sm text-muted">
              {prompts.length > 0 ? t(`${P}.prompts.selectHint`) : t(`${P}.prompts.createHint`)}
            </div>
          )}
        </div>
      </SettingRow>
    </SettingsGroup>
  );
}

export function PostProcessSettings() {
  const { t } = useTranslation();
  return (
    <SettingsSection>
      <SettingsGroup title={t(`${P}.hotkey`)}>
        <ShortcutInput id="transcribe_with_post_process" grouped />
      </SettingsGroup>
      <PostProcessingSettingsApi />
      <PostProcessingSettingsPrompts />
    </SettingsSection>
  );
}
