// The first section: the dictation shortcuts and their behaviour, the current model's language
// settings and the Sound group.
import { useTranslation } from "react-i18next";
import { Dropdown, SettingRow, SettingsGroup, SettingsSection, ToggleSwitch } from "../../components/ui";
import { modelDisplayName } from "../../lib/modelDisplay";
import { useModelStore } from "../../stores/modelStore";
import { useSettings } from "../../stores/settingsStore";
import {
  AudioFeedback,
  ChannelSelector,
  MicrophoneSelector,
  MuteWhileRecording,
  OutputDeviceSelector,
  VolumeSlider,
} from "../sound/SoundControls";
import { modelSettingsRows } from "./languageChoice";
import { LanguageSelector } from "./LanguageSelector";
import { ShortcutInput } from "./ShortcutInput";

const ACTIVATIONS = ["hold_or_toggle", "push_to_talk", "toggle"] as const;

function ShortcutBehavior() {
  const { t } = useTranslation();
  const { settings, updateSetting, isUpdating } = useSettings();
  return (
    <SettingRow
      title={t("settings.general.activation.title")}
      description={t("settings.general.activation.description")}
      grouped
    >
      <Dropdown
        options={ACTIVATIONS.map((value) => ({
          value,
          label: t(`settings.general.activation.options.${value}.label`),
          description: t(`settings.general.activation.options.${value}.description`),
        }))}
        selectedValue={settings?.shortcut_activation ?? "hold_or_toggle"}
        onSelect={(value) => void updateSetting("shortcut_activation", value)}
        disabled={isUpdating("shortcut_activation")}
        menuClassName="end-0 w-80 max-w-[calc(100vw-2rem)]"
      />
    </SettingRow>
  );
}

function ModelSettingsGroup() {
  const { t } = useTranslation();
  const { settings, updateSetting, isUpdating } = useSettings();
  const currentModel = useModelStore((s) => s.currentModel);
  const model = useModelStore((s) => s.models.find((m) => m.id === s.currentModel));
  if (!currentModel || !model) return null;
  const rows = modelSettingsRows(model);
  if (!rows.language && !rows.translate) return null;
  return (
    <SettingsGroup title={t("settings.modelSettings.title", { model: modelDisplayName(model, t) })}>
      {rows.language && <LanguageSelector model={model} />}
      {rows.translate && (
        <ToggleSwitch
          label={t("settings.modelSettings.translate.title")}
          description={t("settings.modelSettings.translate.description")}
          checked={settings?.translate_to_english ?? false}
          onChange={(checked) => void updateSetting("translate_to_english", checked)}
          isUpdating={isUpdating("translate_to_english")}
          grouped
        />
      )}
    </SettingsGroup>
  );
}

export function GeneralSettings() {
  const { t } = useTranslation();
  return (
    <SettingsSection>
      <SettingsGroup title={t("settings.general.title")}>
        <ShortcutInput id="transcribe" grouped />
        <ShortcutBehavior />
        <ShortcutInput id="cancel" grouped />
      </SettingsGroup>
      <ModelSettingsGroup />
      <SettingsGroup title={t("settings.sound.title")}>
        <MicrophoneSelector grouped />
        <ChannelSelector grouped />
        <MuteWhileRecording grouped />
        <AudioFeedback grouped />
        <OutputDeviceSelector grouped />
        <VolumeSlider grouped />
      </SettingsGroup>
    </SettingsSection>
  );
}
