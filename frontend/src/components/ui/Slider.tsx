import { useTranslation } from "react-i18next";
import { trackGradient } from "../../lib/bidi";
import { ResetButton } from "./ResetButton";
import { SettingRow } from "./SettingRow";
import { useNewSettingRowNames } from "./settingRowNames";

export interface SliderProps {
  value: number;
  onChange: (value: number) => void;
  min: number;
  max: number;
  step?: number;
  disabled?: boolean;
  label: string;
  description: string;
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
  showValue?: boolean;
  formatValue?: (value: number) => string;
  onReset?: () => void;
  isResetting?: boolean;
}

// Share of the track before the thumb, from 0 to 1.
export function sliderFill(value: number, min: number, max: number): number {
  if (max <= min) return 0;
  return Math.min(1, Math.max(0, (value - min) / (max - min)));
}

export function Slider({
  value,
  onChange,
  min,
  max,
  step = 0.01,
  disabled = false,
  label,
  description,
  descriptionMode = "tooltip",
  grouped = false,
  showValue = true,
  formatValue = (v) => v.toFixed(2),
  onReset,
  isResetting = false,
}: SliderProps) {
  const { t, i18n } = useTranslation();
  const fill = sliderFill(value, min, max) * 100;
  const names = useNewSettingRowNames();
  return (
    <SettingRow names={names} title={label} description={description} descriptionMode={descriptionMode} grouped={grouped} disabled={disabled}>
      <div className="flex items-center gap-2">
        <input
          type="range"
          min={min}
          max={max}
          step={step}
          value={value}
          disabled={disabled}
          aria-labelledby={names.titleId}
          aria-describedby={names.descriptionId}
          aria-valuetext={formatValue(value)}
          onChange={(event) => onChange(parseFloat(event.target.value))}
          className="h-2 w-40 cursor-pointer appearance-none rounded-lg disabled:cursor-not-allowed disabled:opacity-50"
          style={{
            background: trackGradient(i18n.language, fill, "var(--color-background-ui)", "color-mix(in srgb, var(--color-mid-gray) 20%, transparent)"),
          }}
        />
        {showValue && <span className="w-12 text-end text-sm font-medium">{formatValue(value)}</span>}
        {onReset && <ResetButton ariaLabel={t("common.reset")} onClick={onReset} disabled={disabled || isResetting} />}
      </div>
    </SettingRow>
  );
}
