import { RotateCcw } from "lucide-react";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";

export function ResetButton({
  onClick,
  disabled = false,
  ariaLabel,
  children,
}: {
  onClick: () => void;
  disabled?: boolean;
  ariaLabel?: string;
  children?: ReactNode;
}) {
  const { t } = useTranslation();
  // An icon alone: its name is both the tooltip and what a screen reader says.
  const label = ariaLabel ?? t("common.reset");
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      disabled={disabled}
      onClick={onClick}
      className="rounded-md p-1 text-text/70 transition-colors hover:bg-logo-primary/10 hover:text-logo-primary disabled:cursor-not-allowed disabled:opacity-50"
    >
      {children ?? <RotateCcw width={16} height={16} />}
    </button>
  );
}
