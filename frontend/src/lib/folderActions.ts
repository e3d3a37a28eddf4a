// The "Open … folder" buttons: the folder opens in the file manager, and a failure says so in
// a toast instead of only in the log.
import { toast } from "sonner";
import i18n from "../i18n";
import { commands, type Result } from "./native";

export async function openFolder(open: () => Promise<Result<null>>, logText: string): Promise<boolean> {
  let failure: unknown;
  try {
    const result = await open();
    if (result.status === "ok") return true;
    failure = result.error;
  } catch (error) {
    failure = error;
  }
  console.error(logText, failure);
  toast.error(i18n.t("errors.openFolderFailed"), { description: String(failure) });
  return false;
}

export const openModelsFolder = () => openFolder(commands.openModelsFolder, "Failed to open models folder:");
