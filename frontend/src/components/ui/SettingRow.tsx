import type { ReactNode } from "react";
import { InfoTooltip } from "./InfoTooltip";
import { SettingRowNamesContext, useNewSettingRowNames, type SettingRowNames } from "./settingRowNames";

export interface SettingRowProps {
  title: string;
  description: string;
  children: ReactNode;
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
  layout?: "horizontal" | "stacked";
  disabled?: boolean;
  tooltipPosition?: "top" | "bottom";
  // The ids of the title and description, for a control the row's own component renders.
  names?: SettingRowNames;
}

export function SettingRow({
  title,
  description,
  children,
  descriptionMode = "tooltip",
  grouped = false,
  layout = "horizontal",
  disabled = false,
  tooltipPosition = "top",
  names: given,
}: SettingRowProps) {
  const own = useNewSettingRowNames();
  const names = given ?? own;
  const { titleId, descriptionId } = names;
  const frame = grouped ? "" : "rounded-lg border border-mid-gray/20";
  const dim = disabled ? "opacity-50" : "";
  const heading = (
    <div className={`flex items-center gap-2 ${dim}`}>
      <h3 id={titleId} className="text-sm font-medium">
        {title}
      </h3>
      {descriptionMode === "tooltip" && (
        <InfoTooltip id={descriptionId} text={description} position={layout === "stacked" ? "top" : tooltipPosition} />
      )}
    </div>
  );
  const inline = descriptionMode === "inline" && (
    <p id={descriptionId} className={`text-sm text-muted ${dim}`}>
      {description}
    </p>
  );
  if (layout === "stacked") {
    return (
      <div className={`flex flex-col gap-2 px-4 py-3 ${frame}`}>
        {heading}
        {inline}
        <div className="w-full">
          <SettingRowNamesContext.Provider value={names}>{children}</SettingRowNamesContext.Provider>
        </div>
      </div>
    );
  }
  // In a narrow column the control goes under its title, at the row's end.
  return (
    <div
      className={`flex min-h-12 items-center justify-between gap-4 px-4 py-2 @max-md:flex-col @max-md:items-stretch @max-md:gap-2 ${frame}`}
    >
      <div className="max-w-2/3 @max-md:max-w-full">
        {heading}
        {inline}
      </div>
      <div className="flex shrink-0 items-center @max-md:min-w-0 @max-md:shrink @max-md:justify-end">
        <SettingRowNamesContext.Provider value={names}>{children}</SettingRowNamesContext.Provider>
      </div>
    </div>
  );
}

export function SettingsGroup({ title, description, children }: { title?: string; description?: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-2">
      {(title || description) && (
        <div className="px-1">
          {title && <h2 className="text-xs font-semibold tracking-wide text-muted uppercase">{title}</h2>}
          {description && <p className="text-xs text-muted">{description}</p>}
        </div>
      )}
      <div className="divide-y divide-mid-gray/20 rounded-lg border border-mid-gray/20">{children}</div>
    </section>
  );
}

export function SettingsSection({ children }: { children: ReactNode }) {
  return <div className="mx-auto flex w-full max-w-3xl flex-col gap-6">{children}</div>;
}
