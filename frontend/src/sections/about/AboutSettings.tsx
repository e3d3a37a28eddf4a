// The interface language and theme, the version, release notes after updates, and the folders.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { PROJECT_VERSION } from "@generated/version";
import { Dropdown, PathDisplay, SettingRow, SettingsGroup, SettingsSection, ToggleSwitch } from "../../components/ui";
import i18n, { resolveSupported, SUPPORTED_LANGUAGES } from "../../i18n";
import { commands, type Result } from "../../lib/native";
import { openFolder } from "../../lib/folderActions";
import { useAppVersion } from "../../lib/useAppVersion";
import { applyTheme, THEMES } from "../../lib/theme";
import { useSettings } from "../../stores/settingsStore";

const P = "settings.about";
// The version this page was built for (the project's), shown when the shell cannot tell.
const BUILT_FOR_VERSION = PROJECT_VERSION;

function AppLanguageSelector() {
  const { t } = useTranslation();
  const { settings, updateSetting } = useSettings();
  const shown = resolveSupported(settings?.app_language) ?? i18n.language;
  return (
    <SettingRow title={t("appLanguage.title")} description={t("appLanguage.description")} grouped>
      <Dropdown
        options={SUPPORTED_LANGUAGES.map((l) => ({ value: l.code, label: `${l.nativeName} (${l.name})` }))}
        selectedValue={shown}
        onSelect={(code) => {
          void i18n.changeLanguage(code);
          void updateSetting("app_language", code);
        }}
      />
    </SettingRow>
  );
}

function ThemeSelector() {
  const { t } = useTranslation();
  const { settings, updateSetting } = useSettings();
  return (
    <SettingRow title={t("theme.title")} description={t("theme.description")} grouped>
      <Dropdown
        options={THEMES.map((value) => ({ value, label: t(`theme.options.${value}`) }))}
        selectedValue={settings?.theme ?? "system"}
        onSelect={(value) => {
          applyTheme(value as (typeof THEMES)[number]);
          void updateSetting("theme", value);
        }}
      />
    </SettingRow>
  );
}

function usePath(query: () => Promise<Result<string>>, fallbackError: string) {
  const [state, setState] = useState<{ loading: boolean; path: string; error: string | null }>({ loading: true, path: "", error: null });
  useEffect(() => {
    query()
      .then((result) =>
        setState(result.status === "ok" ? { loading: false, path: result.data, error: null } : { loading: false, path: "", error: result.error }),
      )
      .catch((error) => setState({ loading: false, path: "", error: error instanceof Error && error.message ? error.message : fallbackError }));
    // The path is asked once per showing of the section.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return state;
}

const Placeholder = ({ tall = false }: { tall?: boolean }) => (
  <div className={`animate-pulse rounded-md bg-mid-gray/20 ${tall ? "mx-4 my-3 h-16" : "h-8 w-full"}`} />
);

function AppDataDirectory() {
  const { t } = useTranslation();
  const { loading, path, error } = usePath(commands.getAppDirPath, "Failed to load app directory");
  if (loading) return <Placeholder tall />;
  if (error !== null)
    return <div className="m-3 rounded-md border border-red-500/40 bg-red-500/10 p-3 text-sm text-red-600 dark:text-red-400">{t("errors.loadDirectory", { error })}</div>;
  return (
    <SettingRow title={t(`${P}.appDataDirectory.title`)} description={t(`${P}.appDataDirectory.description`)} layout="stacked" grouped>
      <PathDisplay
        path={path}
        disabled={!path}
        onOpen={() => void openFolder(commands.openAppDataDir, "Failed to open app data directory:")}
      />
    </SettingRow>
  );
}

function LogDirectory() {
  const { t } = useTranslation();
  const { loading, path, error } = usePath(commands.getLogDirPath, "Failed to load log directory");
  return (
    <SettingRow title={t(`${P}.logDirectory.title`)} description={t(`${P}.logDirectory.description`)} layout="stacked" grouped>
      {loading ? (
        <Placeholder />
      ) : error !== null ? (
        <div className="rounded-md border border-red-500/40 bg-red-500/10 p-2 text-xs text-red-600 dark:text-red-400">{t("errors.loadDirectory", { error })}</div>
      ) : (
        <PathDisplay path={path} disabled={!path} onOpen={() => void openFolder(commands.openLogDir, "Failed to open log directory:")} />
      )}
    </SettingRow>
  );
}

export function AboutSettings() {
  const { t } = useTranslation();
  const { settings, updateSetting, isUpdating } = useSettings();
  const version = useAppVersion(BUILT_FOR_VERSION);
  return (
    <SettingsSection>
      <SettingsGroup title={t(`${P}.title`)}>
        <AppLanguageSelector />
        <ThemeSelector />
        <SettingRow title={t(`${P}.version.title`)} description={t(`${P}.version.description`)} grouped>
          <span className="font-mono text-sm">v{version}</span>
        </SettingRow>
        <ToggleSwitch
          label={t(`${P}.showWhatsNew.title`)}
          description={t(`${P}.showWhatsNew.description`)}
          checked={settings?.show_whats_new_on_update ?? true}
          onChange={(checked) => void updateSetting("show_whats_new_on_update", checked)}
          isUpdating={isUpdating("show_whats_new_on_update")}
          grouped
        />
        <AppDataDirectory />
        <LogDirectory />
      </SettingsGroup>
    </SettingsSection>
  );
}
