// The microphone, channel, feedback-sound and microphone-mode rows. The General section shows
// six of them, the Debug section the other three.
import { Play } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button, Dropdown, ResetButton, SettingRow, Slider, ToggleSwitch } from "../../components/ui";
import { commands } from "../../lib/native";
import type { AudioDevice } from "../../lib/types";
import { useSettings } from "../../stores/settingsStore";
import { AVERAGE, channelToSetting, channelValues, shownChannel, wireDevice } from "./channels";

interface RowProps {
  grouped?: boolean;
}

const shownDevice = (value: string | null | undefined) => (!value || value === "default" ? "Default" : value);

function DeviceSelector({
  settingKey,
  titleKey,
  descriptionKey,
  placeholderKey,
  devices,
  refresh,
  grouped,
  disabled = false,
  inlineDescription = false,
}: {
  settingKey: "selected_microphone" | "selected_output_device" | "clamshell_microphone";
  titleKey: string;
  descriptionKey: string;
  inlineDescription?: boolean;
  placeholderKey: string;
  devices: AudioDevice[];
  refresh: () => Promise<void>;
  grouped?: boolean;
  disabled?: boolean;
}) {
  const { t } = useTranslation();
  const { settings, isLoading, isUpdating, updateSetting, defaultSettings } = useSettings();
  const busy = isUpdating(settingKey);
  const empty = devices.length === 0;
  // An empty stored default means the system default device.
  const reset = () => {
    const value = defaultSettings?.[settingKey];
    if (!defaultSettings) return;
    void updateSetting(settingKey, value ? value : "Default");
  };
  return (
    <SettingRow
      title={t(titleKey)}
      description={t(descriptionKey)}
      descriptionMode={inlineDescription ? "inline" : "tooltip"}
      grouped={grouped}
      disabled={disabled}
    >
      <div className="flex items-center gap-1">
        <Dropdown
          options={devices.map((d) => ({ value: d.name, label: d.name === "Default" ? t("settings.sound.defaultDevice") : d.name }))}
          selectedValue={shownDevice(settings?.[settingKey] as string | null | undefined)}
          onSelect={(value) => void updateSetting(settingKey, value)}
          placeholder={isLoading || empty ? t("common.loading") : t(placeholderKey)}
          disabled={disabled || busy || isLoading || empty}
          onRefresh={refresh}
        />
        <ResetButton ariaLabel={t("common.reset")} onClick={reset} disabled={disabled || busy || isLoading} />
      </div>
    </SettingRow>
  );
}

export function MicrophoneSelector({ grouped }: RowProps) {
  const { audioDevices, refreshAudioDevices, microphonesFound } = useSettings();
  return (
    <DeviceSelector
      settingKey="selected_microphone"
      titleKey="settings.sound.microphone.title"
      // With no microphone (or no sound server) at all, the row says so instead of offering a list.
      descriptionKey={microphonesFound === false ? "errors.noInputDevice" : "settings.sound.microphone.description"}
      inlineDescription={microphonesFound === false}
      placeholderKey="settings.sound.microphone.placeholder"
      devices={audioDevices}
      refresh={refreshAudioDevices}
      grouped={grouped}
    />
  );
}

export function OutputDeviceSelector({ grouped }: RowProps) {
  const { outputDevices, refreshOutputDevices, audioFeedbackEnabled } = useSettings();
  return (
    <DeviceSelector
      settingKey="selected_output_device"
      titleKey="settings.sound.outputDevice.title"
      descriptionKey="settings.sound.outputDevice.description"
      placeholderKey="settings.sound.outputDevice.placeholder"
      devices={outputDevices}
      refresh={refreshOutputDevices}
      grouped={grouped}
      disabled={!audioFeedbackEnabled()}
    />
  );
}

export function ClamshellMicrophoneSelector({ grouped }: RowProps) {
  const { audioDevices, refreshAudioDevices } = useSettings();
  const [laptop, setLaptop] = useState(false);
  useEffect(() => {
    commands
      .isLaptop()
      .then((result) => setLaptop(result.status === "ok" && result.data === true))
      .catch((error) => console.error("Failed to check whether this is a laptop:", error));
  }, []);
  if (!laptop) return null;
  return (
    <DeviceSelector
      settingKey="clamshell_microphone"
      titleKey="settings.sound.clamshellMicrophone.title"
      descriptionKey="settings.sound.clamshellMicrophone.description"
      placeholderKey="settings.sound.microphone.placeholder"
      devices={audioDevices}
      refresh={refreshAudioDevices}
      grouped={grouped}
    />
  );
}

export function ChannelSelector({ grouped }: RowProps) {
  const { t } = useTranslation();
  const { settings, isLoading, isUpdating, updateSetting } = useSettings();
  const device = wireDevice(settings?.selected_microphone);
  const [count, setCount] = useState(1);
  useEffect(() => {
    let current = true;
    setCount(1);
    commands
      .getMicrophoneChannels(device)
      .then((result) => {
        if (current && result.status === "ok") setCount(result.data);
      })
      .catch((error) => console.error("Failed to get microphone channels:", error));
    return () => {
      current = false;
    };
  }, [device]);
  if (count <= 1) return null;
  const options = channelValues(count).map((value) => ({
    value,
    label: value === AVERAGE ? t("settings.sound.channel.average") : t("settings.sound.channel.channel", { n: Number(value) + 1 }),
  }));
  return (
    <SettingRow title={t("settings.sound.channel.title")} description={t("settings.sound.channel.description")} grouped={grouped}>
      <Dropdown
        options={options}
        selectedValue={shownChannel(settings?.selected_channel, count)}
        onSelect={(value) => void updateSetting("selected_channel", channelToSetting(value))}
        disabled={isUpdating("selected_channel") || isLoading}
      />
    </SettingRow>
  );
}

function SettingSwitch({
  settingKey,
  prefix,
  descriptionKey,
  fallback = false,
  grouped,
  disabled = false,
  tooltipPosition,
}: {
  settingKey: string;
  prefix: string;
  // Replaces the row's usual description when the row has something to say about its state.
  descriptionKey?: string;
  fallback?: boolean;
  grouped?: boolean;
  disabled?: boolean;
  tooltipPosition?: "top" | "bottom";
}) {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting } = useSettings();
  const value = settings?.[settingKey];
  return (
    <ToggleSwitch
      label={t(`${prefix}.title`)}
      description={t(descriptionKey ?? `${prefix}.description`)}
      // A replaced description reports a state the user must see, not a hint on demand.
      descriptionMode={descriptionKey ? "inline" : "tooltip"}
      checked={typeof value === "boolean" ? value : fallback}
      onChange={(checked) => void updateSetting(settingKey, checked)}
      isUpdating={isUpdating(settingKey)}
      disabled={disabled}
      grouped={grouped}
      tooltipPosition={tooltipPosition}
    />
  );
}

export { SettingSwitch };

export const MuteWhileRecording = ({ grouped }: RowProps) => (
  <SettingSwitch settingKey="mute_while_recording" prefix="settings.sound.muteWhileRecording" grouped={grouped} />
);

export const AudioFeedback = ({ grouped }: RowProps) => (
  <SettingSwitch settingKey="audio_feedback" prefix="settings.sound.audioFeedback" grouped={grouped} />
);

export const AlwaysOnMicrophone = ({ grouped }: RowProps) => (
  <SettingSwitch settingKey="always_on_microphone" prefix="settings.sound.alwaysOnMicrophone" grouped={grouped} />
);

export function VolumeSlider({ grouped }: RowProps) {
  const { t } = useTranslation();
  const { settings, updateSetting, audioFeedbackEnabled } = useSettings();
  return (
    <Slider
      label={t("settings.sound.volume.title")}
      description={t("settings.sound.volume.description")}
      value={settings?.audio_feedback_volume ?? 0.5}
      onChange={(value) => void updateSetting("audio_feedback_volume", value)}
      min={0}
      max={1}
      step={0.01}
      formatValue={(v) => `${Math.round(v * 100)}%`}
      disabled={!audioFeedbackEnabled()}
      grouped={grouped}
    />
  );
}

export function SoundThemeSelector({ grouped }: RowProps) {
  const { t } = useTranslation();
  const { settings, updateSetting, customSounds, playTestSound } = useSettings();
  const options = [
    { value: "marimba", label: t("settings.sound.soundTheme.options.marimba") },
    { value: "pop", label: t("settings.sound.soundTheme.options.pop") },
    ...(customSounds.start && customSounds.stop ? [{ value: "custom", label: t("settings.sound.soundTheme.options.custom") }] : []),
  ];
  const preview = async () => {
    await playTestSound("start");
    await playTestSound("stop");
  };
  return (
    <SettingRow title={t("settings.sound.soundTheme.title")} description={t("settings.sound.soundTheme.description")} grouped={grouped}>
      <div className="flex items-center gap-1">
        <Dropdown
          options={options}
          selectedValue={settings?.sound_theme ?? "marimba"}
          onSelect={(value) => void updateSetting("sound_theme", value)}
        />
        <Button
          variant="ghost"
          size="sm"
          title={t("settings.sound.soundTheme.preview")}
          aria-label={t("settings.sound.soundTheme.preview")}
          onClick={() => void preview()}
        >
          <Play width={16} height={16} />
        </Button>
      </div>
    </SettingRow>
  );
}
