// The ids of a setting row's title and description, so each control inside the row is named by
// the setting and described by its description rather than by its value.
import { createContext, useContext, useId } from "react";

export interface SettingRowNames {
  titleId: string;
  descriptionId: string;
}

export const SettingRowNamesContext = createContext<SettingRowNames | null>(null);

export function useSettingRowNames(): SettingRowNames | null {
  return useContext(SettingRowNamesContext);
}

// Ids for a component that renders a setting row around its own control.
export function useNewSettingRowNames(): SettingRowNames {
  return { titleId: useId(), descriptionId: useId() };
}
