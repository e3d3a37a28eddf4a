// Bindings whose keys another application already holds, as the native side reports them: the
// list at page start, then each change. The main page follows it; the shortcut rows read it.
import type { TFunction } from "i18next";
import { create } from "zustand";
import { formatShortcut } from "../sections/general/shortcutKeys";
import { commands, listenEvent } from "../lib/native";
import type { HeldShortcut } from "../lib/types";

export const useHeldShortcuts = create<{ held: HeldShortcut[] }>(() => ({ held: [] }));

// Calls `onAdded` with each entry that was not in the list before (its binding, or its keys,
// are new), so the page can say so once.
export function followHeldShortcuts(onAdded: (entry: HeldShortcut) => void): () => void {
  const apply = (held: HeldShortcut[] | null | undefined) => {
    const list = Array.isArray(held) ? held : [];
    const before = useHeldShortcuts.getState().held;
    useHeldShortcuts.setState({ held: list });
    for (const entry of list)
      if (!before.some((b) => b.binding_id === entry.binding_id && b.shortcut === entry.shortcut)) onAdded(entry);
  };
  let live = true;
  const release = listenEvent<HeldShortcut[]>("held-shortcuts-changed", apply);
  commands
    .getHeldShortcuts()
    .then((held) => {
      if (live) apply(held);
    })
    .catch((error) => console.error("Failed to fetch shortcuts held by other applications:", error));
  return () => {
    live = false;
    release();
  };
}

// The change_binding refusal for keys another application holds (the native side's wording).
export const isHeldRefusal = (error: unknown) => String(error).includes("is held by another application");

const SHORTCUT_KEY = "settings.general.shortcut";

// The binding's name as its row shows it, and the section where that row is.
export function bindingPlace(id: string, t: TFunction): { binding: string; section: string } {
  return {
    binding: t(`${SHORTCUT_KEY}.bindings.${id}.name`, { defaultValue: id }),
    section: t(id === "transcribe_with_post_process" ? "sidebar.postProcessing" : "sidebar.general"),
  };
}

export function heldToast(entry: HeldShortcut, t: TFunction): { title: string; description: string } {
  return {
    title: t(`${SHORTCUT_KEY}.held.title`),
    description: t(`${SHORTCUT_KEY}.held.toast`, { shortcut: formatShortcut(entry.shortcut), ...bindingPlace(entry.binding_id, t) }),
  };
}
