// The start-up check of the command bindings: the page reads the stored settings, the model
// list and the newest history through the generated command object, stores one setting back
// unchanged and waits for its "settings-changed" event. Each step writes one line into the
// application's log, so a failing bridge shows there. Last, it asks the shell's own services
// for the data folder, a store value kept in memory and its window's title.
import { invoke, log } from "../bridge";
import { commands, listenNative } from "@generated/bindings";

export async function runBridgeCheck(): Promise<void> {
  const settings = await commands.getAppSettings();
  if (settings.status === "error") throw new Error(`get_app_settings failed: ${settings.error}`);
  await log(3, `bridge check get_app_settings language=${settings.data.selected_language}`);

  const announced = new Promise<string>((resolve) => {
    void listenNative("settings-changed", ({ payload }) => resolve(payload.setting));
  });
  const stored = await commands.changeShowWhatsNewOnUpdateSetting(settings.data.show_whats_new_on_update);
  if (stored.status === "error") throw new Error(`change_show_whats_new_on_update_setting failed: ${stored.error}`);
  await log(3, `bridge check settings-changed setting=${await announced}`);

  const models = await commands.getAvailableModels();
  if (models.status === "error") throw new Error(`get_available_models failed: ${models.error}`);
  await log(3, `bridge check get_available_models count=${models.data.length}`);

  const history = await commands.getHistoryEntries(null, 10);
  if (history.status === "error") throw new Error(`get_history_entries failed: ${history.error}`);
  await log(3, `bridge check get_history_entries count=${history.data.entries.length} has_more=${history.data.has_more}`);

  const dataDir = await invoke<string>("plugin:path|resolve_directory", { directory: 14 });
  const rid = await invoke<number>("plugin:store|load", { path: "bridge-check.json", options: { autoSave: false } });
  await invoke("plugin:store|set", { rid, key: "checked", value: true });
  const [checked] = await invoke<[unknown, boolean]>("plugin:store|get", { rid, key: "checked" });
  await invoke("plugin:resources|close", { rid });
  const title = await invoke<string>("plugin:window|title");
  const folder = dataDir.split("/").pop();
  await log(3, `bridge check shell services data_dir=${folder} store=${String(checked)} title=${title}`);
}
