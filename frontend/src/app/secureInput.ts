// When the Secure Input banner is due and what it says.
import type { TFunction } from "i18next";
import { pluralKey } from "../i18n";
import type { SecureInputStatus } from "../lib/types";

export function secureInputDue(status: SecureInputStatus | null): boolean {
  if (!status) return false;
  const affected = status.degraded_bindings.length > 0 || status.uncovered_bindings.length > 0;
  return (status.sustained && affected) || status.recorder_blocked;
}

export function secureInputText(status: SecureInputStatus, t: TFunction): string {
  const count = new Set([...status.uncovered_bindings, ...status.degraded_bindings]).size;
  const name = status.culprit_name;
  if (count > 0) {
    // The number goes in as a plain value: a count option would make i18next look for the
    // language's own plural forms, which the documents do not carry.
    return name
      ? t(pluralKey("secureInput.blockedWithCulprit", count), { replace: { name, count } })
      : t(pluralKey("secureInput.blockedNoCulprit", count), { replace: { count } });
  }
  return name ? t("secureInput.recorderBlockedWithCulprit", { name }) : t("secureInput.recorderBlockedNoCulprit");
}
