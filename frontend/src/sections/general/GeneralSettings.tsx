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
import { bindingHelpKey, bindingLine, commandLineFor, useShortcutService } from "./shortcutService";
import type { ShortcutServiceStatus } from "../../lib/types";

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
// desktop's own settings to the command line reaches Parlen. The help names this desktop's way
// (sway's configuration lines, GNOME's Settings path).
function DesktopShortcutCommands({ service, commands }: { service: ShortcutServiceStatus; commands: { id: string; command: string }[] }) {
  const { t } = useTranslation();
  const { settings } = useSettings();
  return (
    <SettingRow
      title={t("settings.general.shortcut.noPortal.title")}
      description={t(bindingHelpKey(service))}
      descriptionMode="inline"
      layout="stacked"
      grouped
    >
      <dl className="grid grid-cols-[auto_minmax(0,1fr)] gap-x-3 gap-y-1 text-sm" data-testid="desktop-shortcut-commands">
        {commands.map(({ id, command }) => (
          <div key={id} className="contents">
            <dt className="text-muted">{t(`settings.general.shortcut.noPortal.actions.${id}`, { defaultValue: id })}</dt>
            <dd className="min-w-0">
              <code data-binding-line={id} className="rounded bg-mid-gray/10 px-1 font-mono break-all select-all" dir="ltr">
                {bindingLine(service, command, settings?.bindings?.[id]?.current_binding)}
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
        {desktopCommands && service ? (
          <DesktopShortcutCommands service={service} commands={desktopCommands} />
        ) : (
          <ShortcutInput id="transcribe" grouped />
        )}
        {/* The desktop's own shortcut only ever toggles: there is no hold to choose. */}
        {!desktopCommands && <ShortcutBehavior />}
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
