// How the application starts, delivers text, cleans transcripts and keeps history, and the
// experimental switches.
import { X } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { Button, Dropdown, SettingRow, SettingsGroup, SettingsSection, TextInput } from "../../components/ui";
import { commands } from "../../lib/native";
import { currentPlatform } from "../../lib/platform";
import type { AvailableAccelerators, DeliveryRoutes, ModelUnloadTimeout } from "../../lib/types";
import { useSettings, useSettingsStore } from "../../stores/settingsStore";
import { useShortcutService } from "../general/shortcutService";
import { SettingSwitch } from "../sound/SoundControls";
import {
  autoSubmitShown,
  autoSubmitWrites,
  canAddWord,
  cleanCustomWord,
  ortOptions,
  parseHistoryLimit,
  pasteMethodValues,
  typingToolValues,
  unloadTimeoutValues,
  whisperChoice,
  whisperOptions,
  whisperShown,
} from "./advancedRules";

const P = "settings.advanced";

function SettingDropdown({
  settingKey,
  prefix,
  values,
  fallback,
  tooltipPosition,
  onSelect,
  disabled,
  placeholder,
  labels,
  selected,
  note,
}: {
  selected?: string;
  // Shown under the drop-down: what the choice means in this session.
  note?: string;
  settingKey: string;
  prefix: string;
  values: { value: string; disabled?: boolean }[];
  fallback: string;
  tooltipPosition?: "top" | "bottom";
  onSelect?: (value: string) => void;
  disabled?: boolean;
  placeholder?: string;
  labels?: Record<string, string>;
}) {
  const { t } = useTranslation();
  const { settings, updateSetting, isUpdating } = useSettings();
  const stored = settings?.[settingKey];
  const dropdown = (
    <Dropdown
      options={values.map(({ value, disabled: off }) => ({
        value,
        label: labels?.[value] ?? t(`${prefix}.options.${value}`),
        disabled: off,
      }))}
      selectedValue={selected ?? (typeof stored === "string" ? stored : fallback)}
      onSelect={onSelect ?? ((value) => void updateSetting(settingKey, value))}
      disabled={disabled ?? isUpdating(settingKey)}
      placeholder={placeholder}
    />
  );
  return (
    <SettingRow title={t(`${prefix}.title`)} description={t(`${prefix}.description`)} grouped tooltipPosition={tooltipPosition}>
      {note ? (
        <div className="flex flex-col items-end gap-1">
          {dropdown}
          <span data-route-note className="text-xs text-mid-gray">
            {note}
          </span>
        </div>
      ) : (
        dropdown
      )}
    </SettingRow>
  );
}

function UnloadModel() {
  const { settings } = useSettings();
  // The drop-down offers only the values of unloadTimeoutValues.
  const select = async (value: string) => {
    try {
      await commands.setModelUnloadTimeout(value as ModelUnloadTimeout);
      const current = useSettingsStore.getState().settings;
      if (current) useSettingsStore.setState({ settings: { ...current, model_unload_timeout: value } });
    } catch (error) {
      console.error("Failed to set model unload timeout:", error);
    }
  };
  return (
    <SettingDropdown
      settingKey="model_unload_timeout"
      prefix={`${P}.unloadModel`}
      values={unloadTimeoutValues(settings?.debug_mode === true).map((value) => ({ value }))}
      fallback="never"
      onSelect={(value) => void select(value)}
      disabled={false}
    />
  );
}

// Which way Auto types and the paste keys go in this session; null until known or where the
// native side cannot tell.
function useDeliveryRoutes(): DeliveryRoutes | null {
  const [routes, setRoutes] = useState<DeliveryRoutes | null>(null);
  useEffect(() => {
    commands
      .getDeliveryRoutes()
      .then(setRoutes)
      .catch(() => {});
  }, []);
  return routes;
}

// The routes' own names (protocols and programs), the same in every language.
const ROUTE_NAMES: Record<string, string> = {
  xtest: "XTest",
  virtual_keyboard: "Wayland virtual keyboard",
  kwin_fake_input: "KWin fake input",
};
const routeName = (route: string) => ROUTE_NAMES[route] ?? route;

function PasteMethod() {
  const { t } = useTranslation();
  const routes = useDeliveryRoutes();
  const { settings, updateSetting, isUpdating } = useSettings();
  const platform = currentPlatform();
  const stored = (settings?.paste_method as string | undefined) ?? (platform === "linux" ? "auto" : "ctrl_v");
  const modifier = platform === "macos" ? "Cmd" : "Ctrl";
  return (
    <>
      <SettingDropdown
        settingKey="paste_method"
        prefix={`${P}.pasteMethod`}
        values={pasteMethodValues(stored, platform)}
        fallback="ctrl_v"
        tooltipPosition="bottom"
        labels={{ ctrl_v: t(`${P}.pasteMethod.options.ctrl_v`, { modifier }) }}
        note={routes?.paste_keys ? t(`${P}.pasteMethod.route`, { route: routeName(routes.paste_keys) }) : undefined}
      />
      {stored === "external_script" && (
        <div className="px-4 pb-3">
          <TextInput
            variant="compact"
            className="w-full"
            aria-label={t(`${P}.pasteMethod.scriptPath`)}
            placeholder="/path/to/your/script.sh"
            dir="ltr"
            value={(settings?.external_script_path as string | null | undefined) ?? ""}
            onChange={(event) => void updateSetting("external_script_path", event.target.value)}
            disabled={isUpdating("external_script_path")}
          />
        </div>
      )}
    </>
  );
}

// Not on macOS: the tool that types for "Direct" (Auto is this application's own input).
function TypingTool() {
  const { t } = useTranslation();
  const { settings } = useSettings();
  const [available, setAvailable] = useState<string[] | null>(null);
  useEffect(() => {
    commands
      .getAvailableTypingTools()
      .then(setAvailable)
      .catch((error) => console.error("Failed to list typing tools:", error));
  }, []);
  const routes = useDeliveryRoutes();
  const stored = settings?.typing_tool as string | undefined;
  const values = typingToolValues(available, stored);
  return (
    <SettingDropdown
      settingKey="typing_tool"
      prefix={`${P}.typingTool`}
      values={values}
      fallback="auto"
      labels={Object.fromEntries(
        values
          .filter(({ value }) => value !== "auto")
          .map(({ value, missing }) => [value, missing ? t(`${P}.typingTool.notFound`, { tool: value }) : value]),
      )}
      note={routes?.typing ? t(`${P}.typingTool.route`, { route: routeName(routes.typing) }) : undefined}
    />
  );
}

function AutoSubmit() {
  const { settings, updateSetting, isUpdating } = useSettings();
  const enabled = settings?.auto_submit as boolean | undefined;
  const select = async (value: string) => {
    for (const [key, v] of autoSubmitWrites(value, enabled)) await updateSetting(key, v);
  };
  return (
    <SettingDropdown
      settingKey="auto_submit_key"
      prefix={`${P}.autoSubmit`}
      values={["off", "enter", "ctrl_enter", "cmd_enter"].map((value) => ({ value }))}
      fallback="off"
      labels={currentPlatform() === "macos" ? { cmd_enter: "Cmd+Enter" } : undefined}
      selected={autoSubmitShown(enabled, settings?.auto_submit_key as string | undefined)}
      onSelect={(value) => void select(value)}
      disabled={isUpdating("auto_submit") || isUpdating("auto_submit_key")}
    />
  );
}

function CustomWords() {
  const { t } = useTranslation();
  const { settings, updateSetting, isUpdating } = useSettings();
  const [text, setText] = useState("");
  const words = settings?.custom_words ?? [];
  const busy = isUpdating("custom_words");
  const cleaned = cleanCustomWord(text);
  const add = () => {
    if (!canAddWord(cleaned)) return;
    if (words.includes(cleaned)) {
      toast.error(t(`${P}.customWords.duplicate`, { word: cleaned }));
      return;
    }
    void updateSetting("custom_words", [...words, cleaned]);
    setText("");
  };
  return (
    <>
      <SettingRow title={t(`${P}.customWords.title`)} description={t(`${P}.customWords.description`)} grouped>
        <div className="flex items-center gap-2">
          <TextInput
            variant="compact"
            className="max-w-40"
            value={text}
            placeholder={t(`${P}.customWords.placeholder`)}
            onChange={(event) => setText(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === "Enter") {
                event.preventDefault();
                add();
              }
            }}
            disabled={busy}
          />
          <Button size="md" onClick={add} disabled={busy || !canAddWord(cleaned)}>
            {t(`${P}.customWords.add`)}
          </Button>
        </div>
      </SettingRow>
      {words.length > 0 && (
        <div className="flex flex-wrap gap-1 px-4 pb-3">
          {words.map((word) => (
            <Button
              key={word}
              variant="secondary"
              size="sm"
              className="inline-flex items-center gap-1"
              aria-label={t(`${P}.customWords.remove`, { word })}
              disabled={busy}
              onClick={() => void updateSetting("custom_words", words.filter((w) => w !== word))}
            >
              <span>{word}</span>
              <X width={12} height={12} />
            </Button>
          ))}
        </div>
      )}
    </>
  );
}

// The limit is written when the user commits it (Enter, or leaving the field), never while
// typing: each write trims the history at once, and "10" typed over "50" passes through 1.
function HistoryLimit() {
  const { t } = useTranslation();
  const { settings, updateSetting, isUpdating } = useSettings();
  const stored = settings?.history_limit ?? 5;
  const [text, setText] = useState(String(stored));
  useEffect(() => setText(String(stored)), [stored]);
  const commit = () => {
    const limit = parseHistoryLimit(text);
    if (limit === undefined || limit === stored) {
      setText(String(stored));
      return;
    }
    void updateSetting("history_limit", limit);
  };
  return (
    <SettingRow title={t(`${P}.historyLimit.title`)} description={t(`${P}.historyLimit.description`)} grouped>
      <div className="flex items-center gap-2">
        <TextInput
          type="number"
          min={0}
          max={1000}
          variant="compact"
          className="w-20"
          aria-label={t(`${P}.historyLimit.title`)}
          value={text}
          disabled={isUpdating("history_limit")}
          onChange={(event) => setText(event.target.value)}
          onBlur={commit}
          onKeyDown={(event) => {
            if (event.key === "Enter") {
              event.preventDefault();
              commit();
            }
          }}
        />
        <span className="text-sm">{t(`${P}.historyLimit.entries`)}</span>
      </div>
    </SettingRow>
  );
}

function RecordingRetentionPeriodSelector() {
  const { t } = useTranslation();
  const { settings } = useSettings();
  const count = settings?.history_limit ?? 5;
  return (
    <SettingDropdown
      settingKey="recording_retention_period"
      prefix={`${P}.retention`}
      values={["never", "preserve_limit", "days3", "weeks2", "months3"].map((value) => ({ value }))}
      fallback="never"
      placeholder={t(`${P}.retention.placeholder`)}
      labels={{ preserve_limit: t(`${P}.retention.options.preserve_limit`, { count }) }}
    />
  );
}

function KeyboardImplementation() {
  const { t } = useTranslation();
  const { settings, refreshSettings } = useSettings();
  const service = useShortcutService();
  const shown = (settings?.keyboard_implementation as string | undefined) ?? "shell_service";
  // The own hook watches X input, which a Wayland session does not give it.
  const ownHook = service?.own_hook_available ?? true;
  const select = async (value: string) => {
    if (value === shown) return;
    try {
      const result = await commands.changeKeyboardImplementationSetting(value);
      if (result.status === "error") {
        console.error("Failed to change keyboard implementation:", result.error);
        toast.error(result.error);
        return;
      }
      if (result.data.reset_bindings.length > 0) toast.warning(t(`${P}.keyboardImplementation.bindingsReset`));
      await refreshSettings();
    } catch (error) {
      console.error("Failed to change keyboard implementation:", error);
      toast.error(String(error));
    }
  };
  return (
    <SettingDropdown
      settingKey="keyboard_implementation"
      prefix={`${P}.keyboardImplementation`}
      values={ownHook ? [{ value: "shell_service" }, { value: "quiro_keys" }] : [{ value: "shell_service" }]}
      fallback="shell_service"
      onSelect={(value) => void select(value)}
      disabled={false}
    />
  );
}

function Accelerators() {
  const { t } = useTranslation();
  const { settings, updateSetting, isUpdating } = useSettings();
  const [available, setAvailable] = useState<AvailableAccelerators | null>(null);
  useEffect(() => {
    commands
      .getAvailableAccelerators()
      .then(setAvailable)
      .catch((error) => console.error("Failed to load accelerators:", error));
  }, []);
  const whisper = whisperOptions(available, { auto: t(`${P}.whisperAcceleration.auto`), cpu: t(`${P}.whisperAcceleration.cpu`) });
  const ort = ortOptions(available);
  const pickWhisper = async (value: string) => {
    const { accelerator, device } = whisperChoice(value);
    await updateSetting("transcribe_gpu_device", device);
    await updateSetting("transcribe_accelerator", accelerator);
  };
  return (
    <>
      <SettingRow title={t(`${P}.whisperAcceleration.title`)} description={t(`${P}.whisperAcceleration.description`)} grouped>
        <Dropdown
          options={whisper}
          selectedValue={whisperShown(
            settings?.transcribe_accelerator as string | undefined,
            settings?.transcribe_gpu_device as string | null | undefined,
            whisper,
          )}
          onSelect={(value) => void pickWhisper(value)}
          disabled={isUpdating("transcribe_accelerator") || isUpdating("transcribe_gpu_device")}
        />
      </SettingRow>
      {ort.length > 2 && (
        <SettingRow title={t(`${P}.ortAcceleration.title`)} description={t(`${P}.ortAcceleration.description`)} grouped>
          <Dropdown
            options={ort}
            selectedValue={(settings?.ort_accelerator as string | undefined) ?? "auto"}
            onSelect={(value) => void updateSetting("ort_accelerator", value)}
            disabled={isUpdating("ort_accelerator")}
          />
        </SettingRow>
      )}
    </>
  );
}

function VadBackend() {
  const { t } = useTranslation();
  const builtin = t(`${P}.vadBackend.options.builtin`);
  const description = `${t(`${P}.vadBackend.description`)} ${builtin} ${t(`${P}.vadBackend.descriptionExperimental`)}`;
  const { settings, updateSetting, isUpdating } = useSettings();
  return (
    <SettingRow title={t(`${P}.vadBackend.title`)} description={description} grouped>
      <Dropdown
        options={[
          { value: "silero", label: t(`${P}.vadBackend.options.silero`) },
          { value: "builtin", label: builtin },
        ]}
        selectedValue={(settings?.vad_backend as string | undefined) ?? "silero"}
        onSelect={(value) => void updateSetting("vad_backend", value)}
        disabled={isUpdating("vad_backend")}
      />
    </SettingRow>
  );
}

// False when the desktop has no tray host to show the icon in; null until known.
function useTrayHostFound(): boolean | null {
  const [found, setFound] = useState<boolean | null>(null);
  useEffect(() => {
    commands
      .isTrayHostAvailable()
      .then((result) => setFound(result.status === "ok" ? result.data : null))
      .catch((error) => console.error("Failed to look for a tray host:", error));
  }, []);
  return found;
}

export function AdvancedSettings() {
  const { t } = useTranslation();
  const { settings } = useSettings();
  const overlayOff = settings?.overlay_style === "none";
  const trayHostFound = useTrayHostFound();
  return (
    <SettingsSection>
      <SettingsGroup title={t(`${P}.groups.app`)}>
        <SettingSwitch settingKey="start_hidden" prefix={`${P}.startHidden`} grouped tooltipPosition="bottom" />
        <SettingSwitch settingKey="autostart_enabled" prefix={`${P}.autostart`} grouped />
        <SettingSwitch
          settingKey="show_tray_icon"
          prefix={`${P}.showTrayIcon`}
          descriptionKey={trayHostFound === false ? `${P}.showTrayIcon.noHost` : undefined}
          fallback
          grouped
          tooltipPosition="bottom"
        />
        <SettingDropdown
          settingKey="overlay_style"
          prefix={`${P}.overlay`}
          values={["none", "minimal", "live"].map((value) => ({ value }))}
          fallback="live"
        />
        {!overlayOff && (
          <SettingDropdown
            settingKey="overlay_position"
            prefix={`${P}.overlayPosition`}
            values={["bottom", "top"].map((value) => ({ value }))}
            fallback="bottom"
            selected={settings?.overlay_position === "top" ? "top" : "bottom"}
          />
        )}
        <UnloadModel />
        <SettingSwitch settingKey="experimental_enabled" prefix={`${P}.experimental`} grouped />
      </SettingsGroup>
      <SettingsGroup title={t(`${P}.groups.output`)}>
        <PasteMethod />
        {currentPlatform() !== "macos" && <TypingTool />}
        <SettingSwitch settingKey="type_newlines" prefix={`${P}.typeNewlines`} grouped />
        <SettingDropdown
          settingKey="clipboard_handling"
          prefix={`${P}.clipboardHandling`}
          values={["dont_modify", "copy_to_clipboard"].map((value) => ({ value }))}
          fallback="dont_modify"
        />
        <AutoSubmit />
      </SettingsGroup>
      <SettingsGroup title={t(`${P}.groups.transcription`)}>
        <SettingSwitch settingKey="vad_enabled" prefix={`${P}.vad`} fallback grouped />
        <SettingSwitch settingKey="filler_word_removal_enabled" prefix={`${P}.fillerWords`} fallback grouped />
        <CustomWords />
        <SettingSwitch settingKey="append_trailing_space" prefix={`${P}.trailingSpace`} grouped />
      </SettingsGroup>
      <SettingsGroup title={t(`${P}.groups.history`)}>
        <HistoryLimit />
        <RecordingRetentionPeriodSelector />
      </SettingsGroup>
      {settings?.experimental_enabled === true && (
        <SettingsGroup title={t(`${P}.groups.experimental`)}>
          <SettingSwitch settingKey="post_process_enabled" prefix={`${P}.postProcessing`} grouped />
          <KeyboardImplementation />
          <Accelerators />
          <SettingSwitch settingKey="lazy_stream_close" prefix={`${P}.lazyStreamClose`} grouped />
          <VadBackend />
        </SettingsGroup>
      )}
    </SettingsSection>
  );
}
