// Diagnostics and fine-tuning values for debug mode.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { Button, Dropdown, SettingRow, SettingsGroup, SettingsSection, Slider, ToggleSwitch } from "../../components/ui";
import { commands, shell } from "../../lib/native";
import { currentPlatform } from "../../lib/platform";
import type { KeyboardDiagnosticReport } from "../../lib/types";
import type { SectionProps } from "../../app/sections";
import { latestReleaseNote, type ReleaseNote } from "../../app/updates/releaseNotes";
import { WhatsNewDialog } from "../../app/updates/WhatsNewDialog";
import { useSettings } from "../../stores/settingsStore";
import { AlwaysOnMicrophone, ClamshellMicrophoneSelector, SettingSwitch, SoundThemeSelector } from "../sound/SoundControls";
import { LiveLogs } from "./LiveLogs";
import { diagnosticVerdict } from "./logLines";

const P = "settings.debug";
const LOG_LEVELS = [
  ["error", "Error"],
  ["warn", "Warn"],
  ["info", "Info"],
  ["debug", "Debug"],
  ["trace", "Trace"],
] as const;

function LogLevel() {
  const { t } = useTranslation();
  const { settings, isLoading, isUpdating, updateSetting } = useSettings();
  const shown = (settings?.log_level as string | undefined) ?? "debug";
  return (
    <SettingRow title={t(`${P}.logLevel.title`)} description={t(`${P}.logLevel.description`)} grouped>
      <Dropdown
        options={LOG_LEVELS.map(([value, label]) => ({ value, label }))}
        selectedValue={shown}
        onSelect={(value) => value !== shown && void updateSetting("log_level", value)}
        disabled={isLoading || isUpdating("log_level")}
      />
    </SettingRow>
  );
}

function PreviewWhatsNew() {
  const { t } = useTranslation();
  const [shown, setShown] = useState<{ note: ReleaseNote; version?: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const preview = async () => {
    setBusy(true);
    try {
      const latest = latestReleaseNote();
      if (!latest) {
        toast.info(t(`${P}.whatsNewPreview.none`));
        return;
      }
      // Titled as after an update to this version: with the running version, not the note's.
      const version = await shell.appVersion().catch(() => undefined);
      setShown({ note: latest, version });
    } catch (error) {
      console.error("Failed to preview release notes:", error);
      toast.error(t(`${P}.whatsNewPreview.failed`));
    } finally {
      setBusy(false);
    }
  };
  return (
    <SettingRow title={t(`${P}.whatsNewPreview.title`)} description={t(`${P}.whatsNewPreview.description`)} grouped>
      <Button variant="secondary" size="sm" disabled={busy} onClick={() => void preview()}>
        {t(`${P}.whatsNewPreview.button`)}
      </Button>
      {shown && <WhatsNewDialog note={shown.note} version={shown.version} onClose={() => setShown(null)} />}
    </SettingRow>
  );
}

function UpdateChecks() {
  const { t } = useTranslation();
  const { settings, updateChecksLocked, isUpdating, updateSetting } = useSettings();
  const locked = updateChecksLocked === true;
  return (
    <ToggleSwitch
      label={t(`${P}.updateChecks.title`)}
      description={locked ? t(`${P}.updateChecks.locked`) : t(`${P}.updateChecks.description`)}
      checked={locked ? false : (settings?.update_checks_enabled ?? true)}
      onChange={(checked) => void updateSetting("update_checks_enabled", checked)}
      disabled={updateChecksLocked !== false}
      isUpdating={isUpdating("update_checks_enabled")}
      grouped
    />
  );
}

function TuningSlider({ settingKey, prefix, min, max, step, fallback, unit }: {
  settingKey: string; prefix: string; min: number; max: number; step: number; fallback: number; unit?: string;
}) {
  const { t } = useTranslation();
  const { settings, updateSetting, resetSetting, isUpdating } = useSettings();
  const value = settings?.[settingKey];
  return (
    <Slider
      label={t(`${prefix}.title`)}
      description={t(`${prefix}.description`)}
      value={typeof value === "number" ? value : fallback}
      onChange={(v) => void updateSetting(settingKey, v)}
      min={min}
      max={max}
      step={step}
      formatValue={unit ? (v) => `${v}${unit}` : (v) => v.toFixed(2)}
      onReset={() => void resetSetting(settingKey)}
      isResetting={isUpdating(settingKey)}
      grouped
    />
  );
}

function DesktopSession() {
  const { t } = useTranslation();
  const [session, setSession] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    commands
      .getDesktopSession()
      .then((line) => live && setSession(line))
      .catch((error) => console.error("Failed to read the desktop session:", error));
    return () => {
      live = false;
    };
  }, []);
  return (
    <SettingRow title={t(`${P}.desktopSession.title`)} description={t(`${P}.desktopSession.description`)} grouped layout="stacked">
      <p className="font-mono text-xs break-words" data-testid="desktop-session">
        {session ?? "…"}
      </p>
    </SettingRow>
  );
}

function KeyboardDiagnostic() {
  const { t } = useTranslation();
  const [running, setRunning] = useState(false);
  const [report, setReport] = useState<KeyboardDiagnosticReport | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = async () => {
    setReport(null);
    setError(null);
    setRunning(true);
    try {
      const result = await commands.runKeyboardDiagnostic(10);
      if (result.status === "ok") setReport(result.data);
      else setError(result.error);
    } catch (failure) {
      setError(String(failure));
    } finally {
      setRunning(false);
    }
  };
  const state = report
    ? report.secure_input_enabled
      ? `${t(`${P}.diagnostic.enabled`)} — ${
          report.culprit_name !== null
            ? t(`${P}.diagnostic.heldBy`, { name: report.culprit_name, pid: report.culprit_pid })
            : t(`${P}.diagnostic.noHolder`)
        }`
      : t(`${P}.diagnostic.disabled`)
    : "";
  return (
    <div className="flex flex-col gap-2 px-4 py-3">
      <div className="flex items-center justify-between gap-4">
        <div>
          <h3 className="text-sm font-medium">{t(`${P}.diagnostic.title`)}</h3>
          <p className="text-xs text-muted">{t(`${P}.diagnostic.description`)}</p>
        </div>
        <Button variant="secondary" size="sm" disabled={running} onClick={() => void run()}>
          {t(`${P}.diagnostic.run`)}
        </Button>
      </div>
      {running && <p className="animate-pulse text-sm">{t(`${P}.diagnostic.listening`)}</p>}
      {error !== null && <p className="text-sm text-red-500">{t(`${P}.diagnostic.failed`, { error })}</p>}
      {report && (
        <div className="text-sm">
          <p className="font-mono">
            {t(`${P}.diagnostic.secureInput`)}: {state}
          </p>
          <p className="font-mono">
            {[
              [t(`${P}.diagnostic.keyDown`), report.key_down],
              [t(`${P}.diagnostic.keyUp`), report.key_up],
              [t(`${P}.diagnostic.modifiers`), report.flags_changed],
              [t(`${P}.diagnostic.mouse`), report.mouse],
            ]
              .map(([label, count]) => `${label}: ${count}`)
              .join(" · ")}
          </p>
          <p>{t(`${P}.diagnostic.verdict.${diagnosticVerdict(report)}`)}</p>
        </div>
      )}
    </div>
  );
}

export function DebugSettings({ onPreviewOnboarding }: SectionProps) {
  const { t } = useTranslation();
  return (
    <SettingsSection>
      <SettingsGroup title={t(`${P}.title`)}>
        <LogLevel />
        <PreviewWhatsNew />
        {onPreviewOnboarding && (
          <SettingRow title={t(`${P}.onboardingPreview.title`)} description={t(`${P}.onboardingPreview.description`)} grouped>
            <div className="flex gap-2">
              <Button variant="secondary" size="sm" onClick={() => onPreviewOnboarding("accessibility")}>
                {t(`${P}.onboardingPreview.permissions`)}
              </Button>
              <Button variant="secondary" size="sm" onClick={() => onPreviewOnboarding("model")}>
                {t(`${P}.onboardingPreview.model`)}
              </Button>
            </div>
          </SettingRow>
        )}
        <UpdateChecks />
        <SoundThemeSelector grouped />
        <TuningSlider settingKey="word_correction_threshold" prefix={`${P}.wordCorrection`} min={0} max={1} step={0.01} fallback={0.18} />
        <TuningSlider settingKey="paste_delay_ms" prefix={`${P}.pasteDelayBefore`} min={10} max={5000} step={10} fallback={60} unit="ms" />
        <TuningSlider settingKey="paste_delay_after_ms" prefix={`${P}.pasteDelayAfter`} min={10} max={5000} step={10} fallback={60} unit="ms" />
        <SettingSwitch settingKey="reliable_paste" prefix={`${P}.reliablePaste`} grouped />
        <TuningSlider settingKey="hold_threshold_ms" prefix={`${P}.holdThreshold`} min={100} max={1000} step={50} fallback={300} unit="ms" />
        <TuningSlider settingKey="extra_recording_buffer_ms" prefix={`${P}.extraBuffer`} min={0} max={1500} step={50} fallback={0} unit="ms" />
        <AlwaysOnMicrophone grouped />
        <ClamshellMicrophoneSelector grouped />
        {currentPlatform() === "macos" && <KeyboardDiagnostic />}
        {currentPlatform() === "linux" && <DesktopSession />}
        <LiveLogs />
      </SettingsGroup>
    </SettingsSection>
  );
}
