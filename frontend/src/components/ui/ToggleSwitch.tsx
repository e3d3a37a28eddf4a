import { SettingRow } from "./SettingRow";
import { useNewSettingRowNames } from "./settingRowNames";

export interface ToggleSwitchProps {
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  isUpdating?: boolean;
  label: string;
  description: string;
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
  tooltipPosition?: "top" | "bottom";
}

export function ToggleSwitch({
  checked,
  onChange,
  disabled = false,
  isUpdating = false,
  label,
  description,
  descriptionMode = "tooltip",
  grouped = false,
  tooltipPosition = "top",
}: ToggleSwitchProps) {
  const unusable = disabled || isUpdating;
  const names = useNewSettingRowNames();
  return (
    <SettingRow
      names={names}
      title={label}
      description={description}
      descriptionMode={descriptionMode}
      grouped={grouped}
      disabled={disabled}
      tooltipPosition={tooltipPosition}
    >
      <label className={`relative inline-flex items-center ${unusable ? "cursor-not-allowed" : "cursor-pointer"}`}>
        <input
          type="checkbox"
          role="switch"
          aria-labelledby={names.titleId}
          aria-describedby={names.descriptionId}
          className="peer sr-only"
          checked={checked}
          disabled={unusable}
          onChange={(event) => onChange(event.target.checked)}
        />
        <span className="h-6 w-11 rounded-full bg-mid-gray/20 transition-colors peer-checked:bg-background-ui peer-disabled:opacity-50 after:absolute after:start-[2px] after:top-[2px] after:h-5 after:w-5 after:rounded-full after:bg-white after:transition-all peer-checked:after:translate-x-full rtl:peer-checked:after:-translate-x-full" />
        {isUpdating && (
          <span className="absolute inset-0 flex items-center justify-center">
            <span className="h-4 w-4 animate-spin rounded-full border-2 border-logo-primary border-t-transparent" />
          </span>
        )}
      </label>
    </SettingRow>
  );
}
