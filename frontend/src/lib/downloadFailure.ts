// A failed download in words: the native side reports the transfer's own text (for example
// `request error: Couldn't resolve host name: …`), which tells a user nothing about what to do.
import { toast } from "sonner";
import i18n from "../i18n";
import { openModelsFolder } from "./folderActions";

// The transfer library's texts for a network that is not there or a host that cannot be reached.
const NO_CONNECTION = [
  /couldn'?t resolve (host|proxy)/i,
  /could not resolve/i,
  /couldn'?t connect to (server|host)/i,
  /failed to connect/i,
  /network is unreachable/i,
  /timeout was reached/i,
  /timed out/i,
  /ssl connect error/i,
];

export const isNoConnection = (error: string) => NO_CONNECTION.some((pattern) => pattern.test(error));

export interface DownloadFailureNotice {
  title: string;
  description?: string;
}

export function downloadFailureNotice(error: string): DownloadFailureNotice {
  if (isNoConnection(error))
    return { title: i18n.t("modelSelector.downloadFailed.noConnection"), description: i18n.t("modelSelector.downloadFailed.noConnectionHint") };
  return { title: error, description: i18n.t("modelSelector.downloadFailed.otherHint") };
}

// Each notice offers the way on that works without the hub: a model file put into the folder.
export function showDownloadFailure(error: string): void {
  const notice = downloadFailureNotice(error);
  toast.error(notice.title, {
    description: notice.description,
    duration: 10000,
    action: { label: i18n.t("modelSelector.openModelsFolder"), onClick: () => void openModelsFolder() },
  });
}
