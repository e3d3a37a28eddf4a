// The permissions step: the cards of the permissions dictation needs on this platform, polled
// until granted. Platforms that ask for none pass the step at once.
import { Check, Keyboard, Loader2, Mic } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { Button } from "../../components/ui";
import { commands, shell } from "../../lib/native";
import { currentPlatform } from "../../lib/platform";
import { useSettingsStore } from "../../stores/settingsStore";
import { Logo } from "./Logo";
import { platformClass } from "./onboardingLists";

type PermissionState = "checking" | "needed" | "waiting" | "granted";

export const POLL_INTERVAL_MS = 1000;
const MAX_FAILED_CHECKS = 3;
const FINISH_DELAY_MS = 300;

export interface OnboardingStepProps {
  onComplete: () => void;
  preview?: boolean;
}

function initialiseInput() {
  void Promise.all([commands.initializeInputSimulator(), commands.initializeShortcuts()]).catch((error) =>
    console.error("Failed to initialize after permission grant:", error),
  );
}

async function windowsMicrophoneGranted(): Promise<boolean> {
  const status = await commands.getWindowsMicrophonePermissionStatus();
  return !status.supported || status.overall_access !== "denied";
}

export function PermissionsOnboarding({ onComplete, preview = false }: OnboardingStepProps) {
  const { t } = useTranslation();
  const kind = platformClass(currentPlatform());
  const [microphone, setMicrophone] = useState<PermissionState>(preview && kind !== "other" ? "needed" : preview ? "granted" : "checking");
  const [accessibility, setAccessibility] = useState<PermissionState>(
    preview ? (kind === "macos" ? "needed" : "granted") : "checking",
  );
  const [polling, setPolling] = useState(false);
  const finishTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const gone = useRef(false);
  const states = useRef({ microphone, accessibility });
  states.current = { microphone, accessibility };

  const finish = useCallback(async () => {
    const store = useSettingsStore.getState();
    await Promise.all([store.refreshAudioDevices(), store.refreshOutputDevices()]);
    if (gone.current) return;
    finishTimer.current = setTimeout(onComplete, FINISH_DELAY_MS);
  }, [onComplete]);

  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
      if (finishTimer.current) clearTimeout(finishTimer.current);
    };
  }, []);

  // The first check, at mount.
  useEffect(() => {
    if (preview) return;
    if (kind === "other") {
      onComplete();
      return;
    }
    if (kind === "windows") {
      setAccessibility("granted");
      windowsMicrophoneGranted()
        .then((granted) => {
          setMicrophone(granted ? "granted" : "needed");
          if (granted) void finish();
        })
        .catch((error) => {
          console.error("Failed to check Windows microphone permissions:", error);
          setMicrophone("granted");
          void finish();
        });
      return;
    }
    Promise.all([shell.checkAccessibilityPermission(), shell.checkMicrophonePermission()])
      .then(([access, mic]) => {
        if (access) initialiseInput();
        setAccessibility(access ? "granted" : "needed");
        setMicrophone(mic ? "granted" : "needed");
        if (access && mic) void finish();
      })
      .catch((error) => {
        console.error("Failed to check macOS permissions:", error);
        toast.error(t("onboarding.permissions.errors.checkFailed"));
        setAccessibility("needed");
        setMicrophone("needed");
      });
    // Runs once per mount: a later language switch must not check again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Polling after the user has been sent to grant a permission.
  useEffect(() => {
    if (!polling || preview) return;
    let failures = 0;
    let stopped = false;
    const stop = () => {
      stopped = true;
      clearInterval(timer);
      setPolling(false);
    };
    const check = async () => {
      try {
        if (kind === "windows") {
          if (await windowsMicrophoneGranted()) {
            setMicrophone("granted");
            stop();
            void finish();
          }
        } else {
          const [access, mic] = await Promise.all([shell.checkAccessibilityPermission(), shell.checkMicrophonePermission()]);
          if (stopped) return;
          if (access && states.current.accessibility !== "granted") {
            setAccessibility("granted");
            initialiseInput();
          }
          if (mic && states.current.microphone !== "granted") setMicrophone("granted");
          if (access && mic) {
            stop();
            void finish();
          }
        }
        failures = 0;
      } catch (error) {
        console.error("Error checking permissions:", error);
        failures++;
        if (failures >= MAX_FAILED_CHECKS && !stopped) {
          stop();
          toast.error(t("onboarding.permissions.errors.checkFailed"));
        }
      }
    };
    const timer = setInterval(() => void check(), POLL_INTERVAL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [polling, preview, kind, finish, t]);

  const request = async (which: "microphone" | "accessibility") => {
    if (preview) return;
    try {
      if (which === "accessibility") await shell.requestAccessibilityPermission();
      else if (kind === "windows") {
        const opened = await commands.openMicrophonePrivacySettings();
        if (opened.status === "error") throw new Error(opened.error);
      }
      else await shell.requestMicrophonePermission();
      (which === "accessibility" ? setAccessibility : setMicrophone)("waiting");
      setPolling(true);
    } catch (error) {
      console.error(`Failed to request ${which} permission:`, error);
      toast.error(t("onboarding.permissions.errors.requestFailed"));
    }
  };

  const checking = kind === "macos" ? microphone === "checking" && accessibility === "checking" : microphone === "checking";
  if (checking && kind !== "other") {
    return (
      <div className="flex h-screen items-center justify-center">
        <Loader2 className="animate-spin text-logo-primary" width={32} height={32} aria-label={t("common.loading")} />
      </div>
    );
  }
  const allGranted = kind === "other" || (microphone === "granted" && (kind !== "macos" || accessibility === "granted"));
  if (allGranted) {
    return (
      <div className="flex h-screen flex-col items-center justify-center gap-3">
        <span className="flex h-12 w-12 items-center justify-center rounded-full bg-emerald-500 text-white">
          <Check width={28} height={28} />
        </span>
        <p className="text-lg font-semibold">{t("onboarding.permissions.allGranted")}</p>
      </div>
    );
  }

  const card = (which: "microphone" | "accessibility", state: PermissionState) => {
    const Icon = which === "microphone" ? Mic : Keyboard;
    return (
      <div key={which} className="flex items-start gap-3 rounded-xl border-2 border-mid-gray/20 p-4 text-start">
        <Icon width={24} height={24} className="mt-0.5 shrink-0 text-logo-primary" />
        <div className="flex flex-1 flex-col gap-2">
          <h2 className="font-semibold">{t(`onboarding.permissions.${which}.title`)}</h2>
          <p className="text-sm text-text/70">{t(`onboarding.permissions.${which}.description`)}</p>
          {state === "granted" ? (
            <span className="flex items-center gap-1 text-sm text-emerald-600 dark:text-emerald-400">
              <Check width={16} height={16} /> {t("onboarding.permissions.granted")}
            </span>
          ) : state === "waiting" ? (
            <span className="flex items-center gap-1 text-sm text-muted">
              <Loader2 width={16} height={16} className="animate-spin" /> {t("onboarding.permissions.waiting")}
            </span>
          ) : (
            <Button className="self-start" onClick={() => void request(which)}>
              {which === "microphone" && kind === "windows" ? t("accessibility.openSettings") : t("onboarding.permissions.grant")}
            </Button>
          )}
        </div>
      </div>
    );
  };

  return (
    <main className="mx-auto flex min-h-screen max-w-[600px] flex-col items-center gap-4 px-4 py-10 text-center">
      <Logo />
      <h1 className="text-xl font-semibold">{t("onboarding.permissions.title")}</h1>
      <p className="text-sm text-text/70">{t("onboarding.permissions.description")}</p>
      <div className="flex w-full flex-col gap-3">
        {card("microphone", microphone)}
        {kind === "macos" && card("accessibility", accessibility)}
      </div>
    </main>
  );
}
