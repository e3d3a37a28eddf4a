// The footer's update control: checks at start and on request, downloads and installs with
// progress, then restarts; portable installs get instructions instead.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { Button } from "../../components/ui";
import i18n from "../../i18n";
import { commands, listenEvent, shell } from "../../lib/native";
import { currentPlatform } from "../../lib/platform";
import { useSettings } from "../../stores/settingsStore";
import { applyDownloadMessage, DOWNLOAD_PAGE, findInstallerUrl, updateClickable, updateText, type DownloadMessage } from "./updateState";

const UP_TO_DATE_MS = 3000;
let progressChannel = 0;

// The updater's answer in a build made without an update endpoint: no check can ever succeed.
const NO_ENDPOINT = "Updater does not have any endpoints set.";

export function UpdateChecker() {
  const { t } = useTranslation();
  const { settings, isLoading, updateChecksLocked } = useSettings();
  const ready = !isLoading && settings !== null && updateChecksLocked !== null;
  const enabled = ready && settings?.update_checks_enabled === true && updateChecksLocked === false;

  const [checking, setChecking] = useState(false);
  const [updateAvailable, setUpdateAvailable] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState(0);
  const [upToDate, setUpToDate] = useState(false);
  const [portableOpen, setPortableOpen] = useState(false);
  const [installerUrl, setInstallerUrl] = useState(DOWNLOAD_PAGE);
  const [noEndpoint, setNoEndpoint] = useState(false);
  const running = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const enabledRef = useRef(enabled);
  enabledRef.current = enabled && !noEndpoint;

  const check = useCallback(async (manual: boolean) => {
    if (!enabledRef.current || running.current) return;
    running.current = true;
    setChecking(true);
    try {
      const update = await shell.checkForUpdate();
      if (update) {
        setUpdateAvailable(true);
        setUpToDate(false);
        const arch = await shell.osArch().catch(() => "");
        setInstallerUrl(findInstallerUrl(update.rawJson, currentPlatform(), arch));
      } else {
        setUpdateAvailable(false);
        if (manual) {
          setUpToDate(true);
          if (timer.current) clearTimeout(timer.current);
          timer.current = setTimeout(() => setUpToDate(false), UP_TO_DATE_MS);
        }
      }
    } catch (error) {
      if (String(error).includes(NO_ENDPOINT)) {
        // Nothing to offer in this build: the control goes instead of failing at every start.
        console.log("This build has no update endpoint; the update control is hidden");
        enabledRef.current = false;
        setNoEndpoint(true);
        return;
      }
      console.error("Failed to check for updates:", error);
      if (manual) toast.error(i18n.t("footer.updateCheckFailed"), { description: String(error) });
    } finally {
      running.current = false;
      setChecking(false);
    }
  }, []);

  useEffect(() => {
    if (!ready) return;
    if (!enabled) {
      if (timer.current) clearTimeout(timer.current);
      setChecking(false);
      setUpdateAvailable(false);
      setUpToDate(false);
      return;
    }
    void check(false);
    const release = listenEvent("check-for-updates", () => void check(true));
    return () => {
      release();
      if (timer.current) clearTimeout(timer.current);
    };
  }, [ready, enabled, check]);

  const install = async () => {
    if (!enabledRef.current) return;
    try {
      if (await commands.isPortable()) {
        setPortableOpen(true);
        return;
      }
    } catch (error) {
      console.error("Failed to install update:", error);
      return;
    }
    setInstalling(true);
    setProgress(0);
    let counters = { downloaded: 0, total: 0, progress: 0 };
    const channel = `updater://download-progress/${++progressChannel}`;
    const release = listenEvent<DownloadMessage>(channel, (message) => {
      counters = applyDownloadMessage(counters, message);
      setProgress(counters.progress);
    });
    try {
      const update = await shell.checkForUpdate();
      if (!update) {
        console.log("No update available during install attempt");
        return;
      }
      await shell.downloadAndInstall(update, channel);
      await shell.restart();
    } catch (error) {
      console.error("Failed to install update:", error);
    } finally {
      release();
      setInstalling(false);
      setProgress(0);
    }
  };

  const view = { enabled, installing, progress, checking, upToDate, updateAvailable };
  const { key, progress: padded } = updateText(view);
  const text = t(key, { progress: padded });
  const look = updateAvailable && enabled ? "font-medium text-logo-primary" : "text-text/60";
  const onSiteOfMaker = installerUrl === DOWNLOAD_PAGE;

  if (noEndpoint) return null;
  return (
    <>
      {updateClickable(view) ? (
        <button
          type="button"
          className={`tabular-nums whitespace-pre hover:underline ${look}`}
          onClick={() => void (updateAvailable ? install() : check(true))}
        >
          {text}
        </button>
      ) : (
        <span className={`tabular-nums whitespace-pre ${look}`}>{text}</span>
      )}
      {installing && progress > 0 && progress < 100 && (
        <div className="h-2 w-24 overflow-hidden rounded-full bg-mid-gray/20" role="progressbar" aria-valuenow={progress} aria-valuemin={0} aria-valuemax={100}>
          <div className="h-full rounded-full bg-logo-primary" style={{ width: `${progress}%` }} />
        </div>
      )}
      {portableOpen && (
        <div className="fixed inset-0 z-[1500] flex items-center justify-center bg-black/50 p-4">
          <div role="dialog" aria-modal="true" className="w-full max-w-md rounded-xl bg-background p-5 text-sm text-text shadow-xl">
            <h2 className="mb-2 text-lg font-semibold">{t("footer.portableUpdateTitle")}</h2>
            <p className="mb-4">{onSiteOfMaker ? t("footer.portableUpdateBrowseMessage") : t("footer.portableUpdateMessage")}</p>
            <div className="flex justify-end gap-2">
              <Button variant="secondary" onClick={() => setPortableOpen(false)} autoFocus>
                {t("common.close")}
              </Button>
              <Button
                onClick={() => {
                  shell.openUrl(installerUrl).catch((error) => console.error("Failed to open installer address:", error));
                  setPortableOpen(false);
                }}
              >
                {onSiteOfMaker ? t("footer.portableUpdateBrowseButton") : t("footer.portableUpdateButton")}
              </Button>
            </div>
          </div>
        </div>
      )}
      <span>•</span>
    </>
  );
}
