// The "Open … folder" buttons: the folder opens in the file manager, and a failure says so in
// a toast instead of only in the log. Where the page knows the folder's path, the toast shows
// it, selectable: without a file manager (or an application for folders) the user goes there by
// hand.
import { toast } from "sonner";
import i18n from "../i18n";
import { commands, type Result } from "./native";

// Long enough to reach the path; the toast then stays while the pointer is over it.
const PATH_TOAST_MS = 10000;

export async function openFolder(open: () => Promise<Result<null>>, logText: string, pathOf?: () => Promise<string | null>): Promise<boolean> {
  let failure: unknown;
  try {
    const result = await open();
    if (result.status === "ok") return true;
    failure = result.error;
  } catch (error) {
    failure = error;
  }
  console.error(logText, failure);
  const path = pathOf ? await pathOf().catch(() => null) : null;
  if (!path) {
    toast.error(i18n.t("errors.openFolderFailed"), { description: String(failure) });
    return false;
  }
  toast.error(i18n.t("errors.openFolderFailed"), {
    description: (
      <span className="flex flex-col gap-1">
        <span>{String(failure)}</span>
        <span>{i18n.t("errors.openFolderByHand")}</span>
        <code data-folder-path dir="ltr" className="rounded bg-mid-gray/10 px-1 font-mono text-xs break-all select-all">
          {path}
        </code>
      </span>
    ),
    duration: PATH_TOAST_MS,
  });
  return false;
}

// A folder inside the application data folder, or null when that cannot be learnt.
function dataFolder(name: string) {
  return async () => {
    const data = await commands.getAppDirPath();
    if (data.status !== "ok" || !data.data) return null;
    return `${data.data.replace(/\/+$/, "")}/${name}`;
  };
}

export const openModelsFolder = () => openFolder(commands.openModelsFolder, "Failed to open models folder:", dataFolder("models"));
export const openRecordingsFolder = () =>
  openFolder(commands.openRecordingsFolder, "Failed to open recordings folder:", dataFolder("recordings"));
