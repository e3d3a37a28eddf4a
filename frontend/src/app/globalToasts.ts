// The toasts with which the main page answers failures the native side reports from anywhere.
import type { TFunction } from "i18next";

export interface ToastText {
  title: string;
  description?: string;
}

export function recordingErrorToast(
  payload: { error_type?: string; detail?: string | null },
  platform: string,
  t: TFunction,
  hasKey: (key: string) => boolean,
): ToastText {
  if (payload.error_type === "microphone_permission_denied") {
    const key = `errors.micPermissionDenied.${platform}`;
    return {
      title: t("errors.micPermissionDeniedTitle"),
      description: t(hasKey(key) ? key : "errors.micPermissionDenied.generic"),
    };
  }
  if (payload.error_type === "no_sound_server") {
    return { title: t("errors.noSoundServerTitle"), description: t("errors.noSoundServer") };
  }
  if (payload.error_type === "no_input_device") {
    return { title: t("errors.noInputDeviceTitle"), description: t("errors.noInputDevice") };
  }
  return { title: t("errors.recordingFailed", { error: payload.detail ?? t("errors.unknownError") }) };
}

export function modelStateToast(
  payload: { event_type?: string; model_name?: string | null; error?: string | null },
  t: TFunction,
): ToastText | null {
  if (payload.event_type !== "loading_failed") return null;
  const model = payload.model_name ? payload.model_name : t("errors.modelLoadFailedUnknown");
  return { title: t("errors.modelLoadFailed", { model }), description: payload.error ?? undefined };
}
