// A model file dropped into the models folder is found without a restart: the folder is read
// again whenever the window gets the focus back (the user returns from the file manager).
import { useEffect } from "react";
import { useModelStore } from "../../stores/modelStore";

export function useRescanOnReturn(enabled = true): void {
  useEffect(() => {
    if (!enabled) return;
    const again = () => void useModelStore.getState().rescanLocalModels();
    window.addEventListener("focus", again);
    return () => window.removeEventListener("focus", again);
  }, [enabled]);
}
