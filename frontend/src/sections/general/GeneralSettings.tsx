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
import { commandLineFor, useShortcutService } from "./shortcutService";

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

// A Wayland desktop without the portal's global shortcuts: only a shortcut bound in the
// desktop's own settings to the command line reaches Parlen.
function DesktopShortcutCommands({ commands }: { commands: { id: string; command: string }[] }) {
  const { t } = useTranslation();
  return (
    <SettingRow
      title={t("settings.general.shortcut.noPortal.title")}
      description={t("settings.general.shortcut.noPortal.description")}
      descriptionMode="inline"
      layout="stacked"
      grouped
    >
      <dl className="grid grid-cols-[auto_1fr] gap-x-3 gap-y-1 text-sm" data-testid="desktop-shortcut-commands">
        {commands.map(({ id, command }) => (
          <div key={id} className="contents">
            <dt className="text-mid-gray">{t(`settings.general.shortcut.noPortal.actions.${id}`, { defaultValue: id })}</dt>
            <dd>
              <code className="select-all rounded bg-mid-gray/10 px-1 font-mono" dir="ltr">
                {command}
              </code>
            </dd>
          </div>
        ))}
      </dl>
    </SettingRow>
  );
}

export function GeneralSettings() {
  const { t } = useTranslation();
  const service = useShortcutService();
  const desktopCommands =
    service?.provider === "none"
      ? ["transcribe", "cancel"].flatMap((id) => {
          const command = commandLineFor(service, id);
          return command ? [{ id, command }] : [];
        })
      : null;
  return (
    <SettingsSection>
      <SettingsGroup title={t("settings.general.title")}>
        {desktopCommands ? <DesktopShortcutCommands commands={desktopCommands} /> : <ShortcutInput id="transcribe" grouped />}
        <ShortcutBehavior />
        {!desktopCommands && <ShortcutInput id="cancel" grouped />}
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
