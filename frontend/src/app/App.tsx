// The main window's root: onboarding or the main layout, the toasts for failures reported by
// the native side, and the page-wide keys (debug mode, and Ctrl+, for the settings that the
// tray menu names beside its Settings entry).
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast, Toaster } from "sonner";
import { getLanguageDirection } from "../i18n/languages";
import { commands, listenEvent, shell } from "../lib/native";
import { followHeldShortcuts, heldToast } from "../stores/heldShortcuts";
import { useSettings } from "../stores/settingsStore";
import { AccessibilityBanner, SecureInputBanner } from "./Banners";
import { ErrorBoundary } from "./ErrorBoundary";
import { Footer } from "./Footer";
import { modelStateToast, recordingErrorToast, type ToastText } from "./globalToasts";
import { ModelOnboarding, PermissionsOnboarding } from "./onboardingSteps";
import { sectionFor, type SectionId } from "./sections";
import { Sidebar } from "./Sidebar";
import { WhatsNewGate } from "./updates/WhatsNewGate";

const TOAST_LOOK = {
  classNames: {
    toast: "!bg-background !text-text !border !border-mid-gray/20 !rounded-lg !shadow-lg",
    title: "!font-medium",
    description: "!text-muted",
  },
};

type Step = "accessibility" | "model" | "done";
type Preview = "accessibility" | "model";

function showError({ title, description }: ToastText) {
  toast.error(title, description === undefined ? undefined : { description });
}

// A returning user who lost a permission dictation needs sees the permissions step again.
async function permissionLost(platform: string): Promise<boolean> {
  if (platform === "macos") {
    try {
      const [access, mic] = await Promise.all([shell.checkAccessibilityPermission(), shell.checkMicrophonePermission()]);
      return !access || !mic;
    } catch (error) {
      console.error("Failed to check macOS permissions:", error);
    }
  } else if (platform === "windows") {
    try {
      const status = await commands.getWindowsMicrophonePermissionStatus();
      return status.supported && status.overall_access === "denied";
    } catch (error) {
      console.error("Failed to check Windows microphone permissions:", error);
    }
  }
  return false;
}

// A first start, or a returning user without the permissions dictation needs, begins with onboarding.
async function checkOnboarding(platform: string): Promise<{ step: Step; completed: boolean }> {
  let completed = false;
  try {
    const result = await commands.getAppSettings();
    completed = result.status === "ok" && result.data.onboarding_completed === true;
  } catch (error) {
    console.error("Failed to check onboarding status:", error);
    return { step: "accessibility", completed: false };
  }
  if (!completed) return { step: "accessibility", completed };
  if (await permissionLost(platform)) {
    await commands
      .showMainWindowCommand()
      .catch((error) => console.error("Failed to show main window for permission onboarding:", error));
    return { step: "accessibility", completed };
  }
  return { step: "done", completed };
}

export function isDebugToggleKey(event: Pick<KeyboardEvent, "key" | "shiftKey" | "ctrlKey" | "metaKey">): boolean {
  return event.shiftKey && (event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "d";
}

// Ctrl+, as the tray menu shows it; the key's code also counts, for layouts whose comma key
// types another character.
export function isSettingsKey(event: Pick<KeyboardEvent, "key" | "code" | "shiftKey" | "ctrlKey" | "metaKey" | "altKey">): boolean {
  if (!event.ctrlKey || event.shiftKey || event.altKey || event.metaKey) return false;
  return event.key === "," || event.code === "Comma";
}

export default function App({ platform }: { platform: string }) {
  const { t, i18n } = useTranslation();
  const { settings, updateSetting, refreshAudioDevices, refreshOutputDevices } = useSettings();
  const [step, setStep] = useState<Step | null>(null);
  const [completed, setCompleted] = useState(false);
  const [active, setActive] = useState<SectionId>("general");
  const [preview, setPreview] = useState<Preview | null>(null);
  const initialised = useRef(false);
  const content = useRef<HTMLElement>(null);

  useEffect(() => {
    void checkOnboarding(platform).then((outcome) => {
      setCompleted(outcome.completed);
      setStep(outcome.step);
    });
  }, []);

  useEffect(() => {
    const releases = [
      listenEvent<{ error_type?: string; detail?: string | null }>("recording-error", (payload) =>
        showError(recordingErrorToast(payload ?? {}, platform, t, (key) => i18n.exists(key))),
      ),
      listenEvent("paste-error", () =>
        showError({ title: t("errors.pasteFailedTitle"), description: t("errors.pasteFailed") }),
      ),
      listenEvent("no-model-selected", () => {
        setActive("models");
        void commands.showMainWindowCommand().catch(() => {});
        showError({ title: t("errors.noModelTitle"), description: t("errors.noModelDescription") });
      }),
      listenEvent<string>("transcription-error", (error) =>
        showError({ title: t("errors.transcriptionFailedTitle"), description: String(error) }),
      ),
      listenEvent<string>("transcription-warning", (warning) =>
        toast.warning(t("errors.transcriptionCutTitle"), { description: String(warning) }),
      ),
      listenEvent<{ event_type?: string; model_name?: string | null; error?: string | null }>(
        "model-state-changed",
        (payload) => {
          const text = modelStateToast(payload ?? {}, t);
          if (text) showError(text);
        },
      ),
    ];
    return () => releases.forEach((release) => release());
  }, [t, i18n, platform]);

  // Keys another application holds: said once when they appear, and shown beside the binding's
  // row for as long as they stay held.
  useEffect(
    () =>
      followHeldShortcuts((entry) => {
        const { title, description } = heldToast(entry, t);
        toast.warning(title, { description });
      }),
    [t],
  );

  // What the start repaired on the user's behalf. The native side sends it once, to the first
  // listener, so this listener must outlive language changes: it reads the texts when it fires.
  useEffect(
    () =>
      listenEvent<{ kind?: string; detail?: string }>("start-notice", (notice) => {
        if (notice?.kind !== "history_reset") return;
        const title = i18n.t("errors.historyResetTitle");
        toast.warning(title, { duration: Infinity, description: notice.detail });
        console.warn(`Start notice shown: ${title}: ${notice.detail ?? ""}`);
      }),
    [i18n],
  );

  const debugMode = settings?.debug_mode ?? false;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!isDebugToggleKey(event)) return;
      event.preventDefault();
      void updateSetting("debug_mode", !debugMode);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [debugMode, updateSetting]);

  // Only the main layout has sections to open; onboarding and its preview keep the key.
  const layoutShown = step === "done" && preview === null;
  useEffect(() => {
    if (!layoutShown) return;
    const onKey = (event: KeyboardEvent) => {
      if (!isSettingsKey(event)) return;
      event.preventDefault();
      setActive("general");
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [layoutShown]);

  useEffect(() => {
    if (step !== "done" || initialised.current) return;
    initialised.current = true;
    void Promise.all([commands.initializeInputSimulator(), commands.initializeShortcuts()])
      .then((results) => {
        for (const result of results) if (result.status === "error") console.error("Failed to initialize:", result.error);
      })
      .catch((error) => console.error("Failed to initialize:", error));
    void refreshAudioDevices();
    void refreshOutputDevices();
  }, [step, refreshAudioDevices, refreshOutputDevices]);

  const onboardingShown = preview !== null || step === "accessibility" || step === "model";
  useEffect(() => {
    const root = document.documentElement;
    if (onboardingShown) root.setAttribute("data-onboarding-active", "");
    else root.removeAttribute("data-onboarding-active");
  }, [onboardingShown]);

  useEffect(() => {
    content.current?.scrollTo({ top: 0 });
  }, [active]);

  // Marks in the log when the main layout has first been painted (the start benchmark reads it).
  const mainShown = step === "done" && preview === null;
  const paintLogged = useRef(false);
  useEffect(() => {
    if (!mainShown || paintLogged.current) return;
    paintLogged.current = true;
    requestAnimationFrame(() => console.log(`Main page painted ${Math.round(performance.now())} ms after navigation`));
  }, [mainShown]);

  const afterPermissions = useCallback(() => setStep(completed ? "done" : "model"), [completed]);
  const afterModel = useCallback(() => setStep("done"), []);

  if (step === null) return null;
  const toaster = <Toaster position="bottom-right" visibleToasts={3} duration={4000} theme="system" toastOptions={TOAST_LOOK} />;

  if (preview !== null) {
    return (
      <>
        {preview === "accessibility" ? (
          <PermissionsOnboarding onComplete={() => {}} preview />
        ) : (
          <ModelOnboarding onModelSelected={() => {}} preview />
        )}
        <button
          type="button"
          onClick={() => setPreview(null)}
          className="fixed end-4 top-4 z-[2000] rounded-md bg-background-ui-strong px-3 py-1 text-sm text-white"
        >
          {t("settings.debug.onboardingPreview.exitButton")}
        </button>
        {toaster}
      </>
    );
  }
  if (step === "accessibility") return <><PermissionsOnboarding onComplete={afterPermissions} />{toaster}</>;
  if (step === "model") return <><ModelOnboarding onModelSelected={afterModel} />{toaster}</>;

  const entry = sectionFor(active);
  const Section = entry.component;
  return (
    <div dir={getLanguageDirection(i18n.language)} className="flex h-screen cursor-default flex-col select-none">
      <ErrorBoundary context="What's New">
        <WhatsNewGate />
      </ErrorBoundary>
      <div className="flex min-h-0 flex-1">
        <Sidebar active={active} onSelect={setActive} />
        {/* A container: the rows lay themselves out by the width the column has, which a tiling
            window manager may make far narrower than the window's minimum. */}
        <main ref={content} className="@container min-w-0 flex-1 overflow-y-auto">
          <div className="flex flex-col items-center gap-4 p-4">
            {!entry.ownHeading && <h1 className="sr-only">{t(entry.labelKey)}</h1>}
            <AccessibilityBanner platform={platform} />
            <SecureInputBanner />
            <Section onPreviewOnboarding={setPreview} />
          </div>
        </main>
      </div>
      <Footer />
      {toaster}
    </div>
  );
}

