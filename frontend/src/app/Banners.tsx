import { TriangleAlert, X } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands, listenEvent, shell } from "../lib/native";
import type { SecureInputStatus } from "../lib/types";
import { secureInputDue, secureInputText } from "./secureInput";

export function AccessibilityBanner({ platform }: { platform: string }) {
  const { t } = useTranslation();
  const [trusted, setTrusted] = useState<boolean | null>(null);
  const [stage, setStage] = useState<"request" | "verify">("request");

  useEffect(() => {
    if (platform !== "macos") return;
    shell
      .checkAccessibilityPermission()
      .then(setTrusted)
      .catch(() => setTrusted(false));
  }, [platform]);

  if (platform !== "macos" || trusted !== false) return null;
  const click = async () => {
    if (stage === "request") {
      try {
        await shell.requestAccessibilityPermission();
      } catch (error) {
        console.error("Error requesting permissions:", error);
      }
      setStage("verify");
      return;
    }
    try {
      setTrusted(await shell.checkAccessibilityPermission());
    } catch (error) {
      console.error("Failed to check accessibility permission:", error);
    }
  };
  return (
    <div className="flex w-full max-w-3xl items-center justify-between gap-4 rounded-lg border border-mid-gray/20 p-3 text-sm">
      <p>{t("accessibility.permissionsDescription")}</p>
      <button
        type="button"
        onClick={() => void click()}
        className={
          stage === "request"
            ? "rounded-md border border-mid-gray/40 px-3 py-1 hover:bg-logo-primary hover:text-white"
            : "rounded-md bg-gray-200 px-3 py-1 text-gray-800"
        }
      >
        {t("accessibility.openSettings")}
      </button>
    </div>
  );
}

export function SecureInputBanner() {
  const { t } = useTranslation();
  const [status, setStatus] = useState<SecureInputStatus | null>(null);
  const [dismissed, setDismissed] = useState(false);

  useEffect(() => {
    commands
      .getSecureInputStatus()
      .then(setStatus)
      .catch((error) => console.error("Failed to fetch secure input status:", error));
    return listenEvent<SecureInputStatus>("secure-input-changed", setStatus);
  }, []);

  const due = secureInputDue(status);
  useEffect(() => {
    if (!due) setDismissed(false);
  }, [due]);
  if (!due || dismissed || !status) return null;

  return (
    <div className="flex w-full max-w-3xl items-center gap-2 rounded-lg border border-warning/40 bg-warning/10 p-3 text-sm">
      <TriangleAlert width={16} height={16} className="shrink-0 text-warning" />
      <p className="flex-1">{secureInputText(status, t)}</p>
      <button type="button" title={t("secureInput.dismiss")} aria-label={t("secureInput.dismiss")} onClick={() => setDismissed(true)}>
        <X width={16} height={16} />
      </button>
    </div>
  );
}
