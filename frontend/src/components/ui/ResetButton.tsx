import { RotateCcw } from "lucide-react";
import type { ReactNode } from "react";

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
  return (
    <button
      type="button"
      aria-label={ariaLabel}
      disabled={disabled}
      onClick={onClick}
      className="rounded-md p-1 text-text/70 transition-colors hover:bg-logo-primary/10 hover:text-logo-primary disabled:cursor-not-allowed disabled:opacity-50"
    >
      {children ?? <RotateCcw width={16} height={16} />}
    </button>
  );
}
